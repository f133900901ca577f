/*
 * Runs a session's downloads on one worker thread around a curl multi handle. Other threads only
 * queue starts and cancels under `mutex` and then wake the multi handle. Each pass of the thread
 * takes those queues, drives the running transfers and sends each finished, stalled or cancelled
 * one to finishWhole or failTask. It also hands progress on, saves the state file at most once per
 * kStateSaveInterval, and sleeps in curl_multi_poll until the next deadline. stopWorker ends the
 * loop; the partial files are then kept and their byte counts saved.
 */
#include "platform/net/BackgroundSessionCore.hpp"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

#include "platform/net/CurlSetup.hpp"
#include "platform/net/FinishedTransfers.hpp"

namespace ltv::net {

void BackgroundSessionCore::requestStart(const std::shared_ptr<TaskRecord>& task) { request(toStart, task); }

void BackgroundSessionCore::requestCancel(const std::shared_ptr<TaskRecord>& task) { request(toCancel, task); }

void BackgroundSessionCore::request(std::vector<std::shared_ptr<TaskRecord>>& list,
                                    const std::shared_ptr<TaskRecord>& task) {
  {
    std::lock_guard lock(mutex);
    // A request made after stopWorker has set `stopping` is dropped, since the worker would never
    // take it.
    if (stopping) return;
    list.push_back(task);
    startWorker();
  }
  // Without this wakeup the worker could sleep in curl_multi_poll for up to kAtRest before seeing
  // the new entry.
  curl_multi_wakeup(multi);
}

// With the first transfer to start or cancel, so that a session with nothing to do loads no
// transfer library and runs no thread. Lock held.
void BackgroundSessionCore::startWorker() {
  if (multi) return;
  initialiseCurlOnce();
  multi = curl_multi_init();
  if (!multi) throw std::runtime_error("curl_multi_init failed");
  worker = std::thread([this] {
    pthread_setname_np(pthread_self(), "ltv-transfers");  // named for tools and tests that watch it
    run();
  });
}

// Tasks of an earlier run that were running go on at once.
void BackgroundSessionCore::startWorkerForTakenOverTasks() {
  std::lock_guard lock(mutex);
  if (!toStart.empty()) startWorker();
}

void BackgroundSessionCore::stopWorker() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    // With no multi handle no thread was ever started, so there is nothing to wake or join.
    // `stopping` still stops later requests from starting one.
    if (!multi) return;
  }
  curl_multi_wakeup(multi);
  if (worker.joinable()) worker.join();
}

void BackgroundSessionCore::run() {
  for (;;) {
    // Swapping under the lock empties the shared queues in one step. Requests made while this pass
    // runs wait for the next pass; none is lost or handled twice.
    std::vector<std::shared_ptr<TaskRecord>> starts, cancels;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      starts.swap(toStart);
      cancels.swap(toCancel);
    }
    // Starts run before cancels, so a task started and cancelled within one pass is found in
    // `running` and ends as cancelled.
    for (auto& task : starts) startTransfer(task, false);
    for (auto& task : cancels) cancelTask(task);
    int active = 0;
    curl_multi_perform(multi, &active);
    collectFinished();
    const auto now = SteadyClock::now();
    auto wake = endStalled(now);
    wake = std::min(wake, reportProgress(now));
    // Saving is limited to once per kStateSaveInterval. Until then the pending save is one more
    // deadline to wake for.
    if (bytesUnsaved && now - lastSave >= kStateSaveInterval) {
      bytesUnsaved = false;
      lastSave = now;
      save();
    } else if (bytesUnsaved) {
      wake = std::min(wake, lastSave + kStateSaveInterval);
    }
    // Rounding up keeps the poll from ending just short of the deadline and spinning: 2.3 ms left
    // waits 3 ms. A deadline already past gives 0, and nothing ever waits longer than kAtRest.
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - SteadyClock::now());
    timeout = std::clamp(timeout, std::chrono::milliseconds(0), std::chrono::milliseconds(kAtRest));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
  }
  // Stopped: the partial files stay for the next session, with the bytes so far on record.
  for (auto& transfer : running) {
    // The file is closed but kept. Its byte count is recorded under the task's lock so that the
    // final save lets a later run ask for the rest.
    curl_multi_remove_handle(multi, transfer->easy());
    transfer->keepForLater();
    std::lock_guard lock(transfer->task()->mutex);
    transfer->task()->bytesWritten = transfer->bytesWritten();
  }
  running.clear();
  save();
}

// Any failure to build or register the transfer, such as an unopenable partial file, fails the
// task with CURLE_FAILED_INIT and the exception's text. `fromStart` makes the transfer empty an
// existing partial file instead of resuming it.
void BackgroundSessionCore::startTransfer(const std::shared_ptr<TaskRecord>& task, bool fromStart) {
  try {
    auto transfer =
        std::make_unique<BackgroundTransfer>(task, partialFileOf(*task), configuration.connectLimit, fromStart);
    if (curl_multi_add_handle(multi, transfer->easy()) != CURLM_OK)
      throw std::runtime_error("cannot start the transfer");
    running.push_back(std::move(transfer));
  } catch (const std::exception& e) {
    failTask(task, TransferError{CURLE_FAILED_INIT, e.what()});
  }
}

void BackgroundSessionCore::cancelTask(const std::shared_ptr<TaskRecord>& task) {
  const TransferError cancelled{TransferError::cancelledCode, "cancelled"};
  // A running task leaves the multi handle before fail removes its partial file, and erasing it
  // destroys the transfer. Of the tasks not running, only a Suspended one is failed.
  auto it = std::ranges::find_if(running, [&](const auto& t) { return t->task() == task; });
  if (it != running.end()) {
    curl_multi_remove_handle(multi, (*it)->easy());
    (*it)->fail(cancelled);
    running.erase(it);
    failTask(task, cancelled);
    return;
  }
  bool suspended = false;
  {
    std::lock_guard lock(task->mutex);
    suspended = task->phase == TaskPhase::Suspended;
  }
  if (suspended) failTask(task, cancelled);
}

// The failure is saved before the completion event is posted, so the state file already holds it
// when the delegate hears of it.
void BackgroundSessionCore::failTask(const std::shared_ptr<TaskRecord>& task, TransferError error) {
  {
    std::lock_guard lock(task->mutex);
    task->phase = TaskPhase::Failed;
    task->error = error;
  }
  save();
  post(task, CompletedEvent{std::move(error)});
}

// Restart starts a fresh transfer from byte 0.
void BackgroundSessionCore::collectFinished() {
  takeFinishedTransfers(
      multi, running, [](const BackgroundTransfer& t) { return t.easy(); },
      [this](std::unique_ptr<BackgroundTransfer> transfer, CURLcode code) {
        switch (transfer->finish(code)) {
          case BackgroundTransfer::Outcome::Whole: finishWhole(*transfer); break;
          case BackgroundTransfer::Outcome::Failed: failTask(transfer->task(), *transfer->error()); break;
          case BackgroundTransfer::Outcome::Restart: startTransfer(transfer->task(), true); break;
        }
      });
}

// As in failTask, the Downloaded phase is saved first. Any bytes not yet reported then go out as a
// last progress offer, followed by FinishedEvent and CompletedEvent in that order.
void BackgroundSessionCore::finishWhole(BackgroundTransfer& transfer) {
  const auto& task = transfer.task();
  {
    std::lock_guard lock(task->mutex);
    task->phase = TaskPhase::Downloaded;
    task->bytesWritten = transfer.bytesWritten();
  }
  save();
  if (const auto unreported = transfer.takeUnreportedBytes(); unreported > 0)
    offerProgress(task, unreported, transfer.bytesWritten(), transfer.bytesExpected(), SteadyClock::now(), true);
  post(task, FinishedEvent{});
  post(task, CompletedEvent{});
}

// Each transfer's deadline is its last header or body activity plus stallLimit. One past it fails
// with CURLE_OPERATION_TIMEDOUT, e.g. "no data arrived for 30000 ms". When no deadline is
// returned, the wake time is now + kAtRest.
BackgroundSessionCore::SteadyClock::time_point BackgroundSessionCore::endStalled(SteadyClock::time_point now) {
  const auto limit = configuration.stallLimit;
  const auto next = endOverdueTransfers(
      multi, running, now, [](const BackgroundTransfer& t) { return t.easy(); },
      [&](const BackgroundTransfer& t) { return t.lastActivity() + limit; },
      [&](std::unique_ptr<BackgroundTransfer> transfer) {
        const TransferError stalled{CURLE_OPERATION_TIMEDOUT,
                                    "no data arrived for " + std::to_string(limit.count()) + " ms"};
        transfer->fail(stalled);
        failTask(transfer->task(), stalled);
      });
  return next.value_or(now + kAtRest);
}

// When offerProgress returns a retry time, the bytes stay unreported, keep adding up, and the loop
// wakes by then. Otherwise they are taken, so the next offer counts only newer bytes.
BackgroundSessionCore::SteadyClock::time_point BackgroundSessionCore::reportProgress(SteadyClock::time_point now) {
  auto wake = now + kAtRest;
  for (auto& transfer : running) {
    if (transfer->unreportedBytes() == 0) continue;
    auto retry = offerProgress(transfer->task(), transfer->unreportedBytes(), transfer->bytesWritten(),
                               transfer->bytesExpected(), now);
    if (retry) wake = std::min(wake, *retry);
    else transfer->takeUnreportedBytes();
  }
  return wake;
}

}  // namespace ltv::net
