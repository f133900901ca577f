#include "platform/net/BackgroundSessionCore.hpp"

#include <iostream>

namespace ltv::net {

void BackgroundSessionCore::post(const std::shared_ptr<TaskRecord>& task, TaskEvent event) {
  {
    std::lock_guard lock(task->mutex);
    task->events.push_back(std::move(event));
    if (std::exchange(task->draining, true)) return;
  }
  scheduleDrain(task);
}

void BackgroundSessionCore::scheduleDrain(const std::shared_ptr<TaskRecord>& task) {
  delegateQueue->async([live = live, task] { drain(live, task); });
}

// Hands the progress to the delegate, joining bytes not yet delivered; or, when the last
// progress went out less than the interval ago, answers when to offer it again. The last bytes
// of a whole body go at once, queued behind a report under way: held back, they would hold the
// file back from the delegate for up to an interval.
std::optional<BackgroundSessionCore::SteadyClock::time_point> BackgroundSessionCore::offerProgress(
    const std::shared_ptr<TaskRecord>& task, std::int64_t bytes, std::int64_t written, std::int64_t expected,
    SteadyClock::time_point now, bool last) {
  bytesUnsaved = true;
  {
    std::lock_guard lock(task->mutex);
    task->bytesWritten = written;
    task->bytesExpected = expected;
    if (!task->events.empty()) {
      if (auto* waiting = std::get_if<ProgressEvent>(&task->events.back())) {
        waiting->bytesWritten += bytes;
        waiting->totalBytesWritten = written;
        waiting->totalBytesExpected = expected;
        return std::nullopt;
      }
    }
    if (!last) {
      if (task->progressInFlight) return now + kProgressInterval;
      const auto allowed = task->lastProgressDelivered + kProgressInterval;
      if (task->progressDelivered && now < allowed) return allowed;
    }
    task->events.push_back(ProgressEvent{bytes, written, expected});
    if (std::exchange(task->draining, true)) return std::nullopt;
  }
  scheduleDrain(task);
  return std::nullopt;
}

// Runs the events of one task in order; other tasks' drains run beside it on the queue.
void BackgroundSessionCore::drain(const std::shared_ptr<SessionLiveness>& live,
                                  const std::shared_ptr<TaskRecord>& record) {
  if (!live->enter()) return;
  drainingFor = live.get();
  {
    BackgroundSessionCore& core = *live->core;
    auto delegate = core.delegate.lock();
    auto task = core.taskNamed(record->identifier);
    for (bool more = true; more;) {
      TaskEvent event;
      {
        std::lock_guard lock(record->mutex);
        if (record->events.empty() || !delegate || !task || !live->isOpen()) {
          // Without a delegate the events wait; the state file keeps what matters of them.
          record->draining = false;
          break;
        }
        event = std::move(record->events.front());
        record->events.pop_front();
        record->progressInFlight = std::holds_alternative<ProgressEvent>(event);
      }
      more = core.deliver(*live, *delegate, *task, event);
    }
    // The last hold on the session may go with the delegate here.
  }
  drainingFor = nullptr;
  // On a thread of the delegate queue: the session's destructor lets another thread end it.
  delete live->leave();
}

// False when the session closed meanwhile. What a callback that returned did is still recorded,
// as closing waits for it before it closes the state file, so the next session does not deliver
// it again; only a callback that drops the session itself is delivered again.
bool BackgroundSessionCore::deliver(SessionLiveness& live, BackgroundSessionDelegate& delegate, DownloadTask& task,
                                    const TaskEvent& event) {
  auto& record = *task.record_;
  BackgroundSession& session = *live.session;
  auto guarded = [&](const char* callback, auto&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      std::cerr << "background session: " << callback << " threw: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "background session: " << callback << " threw\n";
    }
    return live.isOpen();
  };
  if (const auto* progress = std::get_if<ProgressEvent>(&event)) {
    const bool alive = guarded("didWriteData", [&] {
      delegate.didWriteData(session, task, progress->bytesWritten, progress->totalBytesWritten,
                            progress->totalBytesExpected);
    });
    if (!alive) return false;
    std::lock_guard lock(record.mutex);
    record.progressInFlight = false;
    record.lastProgressDelivered = SteadyClock::now();
    record.progressDelivered = true;
  } else if (std::holds_alternative<FinishedEvent>(event)) {
    const auto location = partialFileOf(record);
    const bool alive =
        guarded("didFinishDownloadingTo", [&] { delegate.didFinishDownloadingTo(session, task, location); });
    std::error_code ignored;
    std::filesystem::remove(location, ignored);
    {
      std::lock_guard lock(record.mutex);
      record.phase = TaskPhase::HandedOver;
    }
    save();
    if (!alive) return false;
  } else if (const auto* completed = std::get_if<CompletedEvent>(&event)) {
    const bool alive =
        guarded("didCompleteWithError", [&] { delegate.didCompleteWithError(session, task, completed->error); });
    bool takenOver = false;
    {
      std::lock_guard lock(record.mutex);
      record.phase = TaskPhase::Done;
      takenOver = record.takenOver;
    }
    bool allTakenOverDone = false;
    {
      std::lock_guard lock(mutex);
      tasks.erase(record.identifier);
      allTakenOverDone = takenOver && --takenOverLeft == 0;
    }
    save();
    if (!alive) return false;
    if (allTakenOverDone &&
        !guarded("didFinishEventsForBackgroundSession", [&] { delegate.didFinishEventsForBackgroundSession(session); }))
      return false;
  }
  return true;
}

}  // namespace ltv::net
