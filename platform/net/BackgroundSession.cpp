#include "platform/net/BackgroundSession.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/net/BackgroundSessionStateFile.hpp"
#include "platform/net/BackgroundTransfer.hpp"
#include "platform/net/CurlSetup.hpp"
#include "platform/net/FinishedTransfers.hpp"
#include "platform/net/PathComponent.hpp"

namespace ltv::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// Bytes so far reach the state file this often while they arrive (changes of state at once).
constexpr auto kStateSaveInterval = std::chrono::milliseconds(500);
// With nothing under way the thread sleeps until a task handle wakes it.
constexpr auto kAtRest = std::chrono::hours(24);

// The sessions open in this process, and those being destroyed (expired, not yet erased).
std::mutex registryMutex;
std::condition_variable registryChanged;
std::map<std::string, std::weak_ptr<BackgroundSession>>& registry() {
  static auto* sessions = new std::map<std::string, std::weak_ptr<BackgroundSession>>();
  return *sessions;
}

}  // namespace

// What the delegate queue's drains hold instead of the session, so that they never keep it alive.
// Dropping the last hold on the session closes it: no new callback starts, the callbacks under
// way on other threads are waited for; dropped by a callback, the session is deleted when that
// callback's drain ends.
struct SessionLiveness {
  std::mutex mutex;
  std::condition_variable idle;
  bool open = true;
  int inFlight = 0;
  BackgroundSession* orphan = nullptr;  // closed, left for the last drain to delete
  BackgroundSession* session = nullptr;
  BackgroundSessionCore* core = nullptr;

  bool enter() {
    std::lock_guard lock(mutex);
    if (!open) return false;
    ++inFlight;
    return true;
  }
  // The session to delete, when this was the last drain of a closed one.
  BackgroundSession* leave() {
    std::lock_guard lock(mutex);
    --inFlight;
    idle.notify_all();
    return inFlight == 0 ? std::exchange(orphan, nullptr) : nullptr;
  }
  bool isOpen() {
    std::lock_guard lock(mutex);
    return open;
  }
  // Waits for the drains of other threads; true when the caller deletes the session now.
  bool close(BackgroundSession* closing, bool fromDrain) {
    std::unique_lock lock(mutex);
    open = false;
    idle.wait(lock, [&] { return inFlight == (fromDrain ? 1 : 0); });
    if (!fromDrain) return true;
    orphan = closing;
    return false;
  }
};

namespace {
thread_local SessionLiveness* drainingFor = nullptr;  // the session whose events this thread delivers
}  // namespace

struct BackgroundSessionCore {
  BackgroundSessionConfiguration configuration;
  std::weak_ptr<BackgroundSessionDelegate> delegate;
  std::shared_ptr<SessionLiveness> live = std::make_shared<SessionLiveness>();
  std::string registryKey;
  std::filesystem::path partialDirectory;
  SessionStateFile stateFile;
  std::unique_ptr<dispatch::OperationQueue> delegateQueue;

  mutable std::mutex mutex;  // guards what follows, up to the transfer thread's own
  std::uint64_t nextIdentifier = 1;
  std::map<std::uint64_t, std::shared_ptr<DownloadTask>> tasks;
  std::vector<std::shared_ptr<TaskRecord>> toStart;
  std::vector<std::shared_ptr<TaskRecord>> toCancel;
  std::size_t takenOverLeft = 0;
  bool stopping = false;

  std::mutex saveMutex;  // one writer of the state file at a time, each with the newest state
  bool stateFileClosed = false;
  bool lastSaveFailed = false;

  // The transfer thread's own.
  CURLM* multi = nullptr;  // set once, under the lock, when the thread starts
  std::vector<std::unique_ptr<BackgroundTransfer>> running;
  SteadyClock::time_point lastSave{};
  bool bytesUnsaved = false;
  std::thread worker;

  explicit BackgroundSessionCore(BackgroundSessionConfiguration c)
      : configuration(std::move(c)),
        partialDirectory(configuration.stateDirectory / configuration.identifier),
        stateFile(configuration.stateDirectory / (configuration.identifier + ".state")) {
    delegateQueue = std::make_unique<dispatch::OperationQueue>("BackgroundSession " + configuration.identifier, 5);
  }

  ~BackgroundSessionCore() {
    stopWorker();
    if (multi) curl_multi_cleanup(multi);
  }

  static std::shared_ptr<DownloadTask> makeTask(const std::shared_ptr<BackgroundSessionCore>& core,
                                                std::shared_ptr<TaskRecord> record) {
    return std::shared_ptr<DownloadTask>(new DownloadTask(core, std::move(record)));
  }

  std::filesystem::path partialFileOf(const TaskRecord& task) const {
    return partialDirectory / (std::to_string(task.identifier) + ".part");
  }

  std::shared_ptr<DownloadTask> taskNamed(std::uint64_t identifier) const {
    std::lock_guard lock(mutex);
    auto it = tasks.find(identifier);
    return it == tasks.end() ? nullptr : it->second;
  }

  // --- the state file ---

  void save() {
    std::lock_guard saving(saveMutex);
    if (stateFileClosed) return;
    std::uint64_t next = 0;
    std::vector<std::shared_ptr<TaskRecord>> records;
    {
      std::lock_guard lock(mutex);
      next = nextIdentifier;
      for (const auto& [id, task] : tasks) records.push_back(task->record_);
    }
    try {
      stateFile.save(next, records);
      lastSaveFailed = false;
    } catch (const std::exception& e) {
      if (!std::exchange(lastSaveFailed, true)) std::cerr << "background session: " << e.what() << "\n";
    }
  }

  // From now on the next session owns the state file.
  void closeStateFile() {
    std::lock_guard saving(saveMutex);
    stateFileClosed = true;
  }

  // Takes over what an earlier run left: the tasks, and the partial files of those that go on.
  void restore(const std::shared_ptr<BackgroundSessionCore>& self) {
    std::filesystem::create_directories(partialDirectory);
    std::filesystem::permissions(partialDirectory, std::filesystem::perms::owner_all);
    SessionState state = stateFile.load();
    std::set<std::string> keptFiles;
    std::vector<std::pair<std::shared_ptr<TaskRecord>, TaskEvent>> events;
    {
      std::lock_guard lock(mutex);
      nextIdentifier = state.nextTaskIdentifier;
      for (auto& record : state.tasks) {
        nextIdentifier = std::max(nextIdentifier, record->identifier + 1);
        std::lock_guard recordLock(record->mutex);
        record->takenOver = record->phase != TaskPhase::Suspended;
        if (record->takenOver) ++takenOverLeft;
        switch (record->phase) {
          case TaskPhase::Running:
            keptFiles.insert(partialFileOf(*record).filename());
            toStart.push_back(record);
            break;
          case TaskPhase::Downloaded:
            if (std::filesystem::exists(partialFileOf(*record))) {
              keptFiles.insert(partialFileOf(*record).filename());
              events.emplace_back(record, FinishedEvent{});
            } else {
              // The delegate took the file before the end of that run.
              record->phase = TaskPhase::HandedOver;
            }
            events.emplace_back(record, CompletedEvent{});
            break;
          case TaskPhase::HandedOver: events.emplace_back(record, CompletedEvent{}); break;
          case TaskPhase::Failed: events.emplace_back(record, CompletedEvent{record->error}); break;
          case TaskPhase::Suspended:
          case TaskPhase::Done: break;
        }
        tasks[record->identifier] = makeTask(self, record);
      }
    }
    for (const auto& entry : std::filesystem::directory_iterator(partialDirectory)) {
      std::error_code ignored;
      if (!keptFiles.contains(entry.path().filename())) std::filesystem::remove_all(entry.path(), ignored);
    }
    // Without tasks the file holds what it held (or nothing yet, which reads the same).
    if (!state.tasks.empty()) save();
    for (auto& [record, event] : events) post(record, std::move(event));
  }

  // --- events for the delegate ---

  void post(const std::shared_ptr<TaskRecord>& task, TaskEvent event) {
    {
      std::lock_guard lock(task->mutex);
      task->events.push_back(std::move(event));
      if (std::exchange(task->draining, true)) return;
    }
    scheduleDrain(task);
  }

  void scheduleDrain(const std::shared_ptr<TaskRecord>& task) {
    delegateQueue->async([live = live, task] { drain(live, task); });
  }

  // Hands the progress to the delegate, joining bytes not yet delivered; or, when the last
  // progress went out less than the interval ago, answers when to offer it again. The last bytes
  // of a whole body go at once, queued behind a report under way: held back, they would hold the
  // file back from the delegate for up to an interval.
  std::optional<SteadyClock::time_point> offerProgress(const std::shared_ptr<TaskRecord>& task, std::int64_t bytes,
                                                       std::int64_t written, std::int64_t expected,
                                                       SteadyClock::time_point now, bool last = false) {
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
  static void drain(const std::shared_ptr<SessionLiveness>& live, const std::shared_ptr<TaskRecord>& record) {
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
  bool deliver(SessionLiveness& live, BackgroundSessionDelegate& delegate, DownloadTask& task, const TaskEvent& event) {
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

  // --- requests from the task handles ---

  void requestStart(const std::shared_ptr<TaskRecord>& task) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      toStart.push_back(task);
      startWorker();
    }
    curl_multi_wakeup(multi);
  }

  void requestCancel(const std::shared_ptr<TaskRecord>& task) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      toCancel.push_back(task);
      startWorker();
    }
    curl_multi_wakeup(multi);
  }

  // --- the transfer thread ---

  // With the first transfer to start or cancel, so that a session with nothing to do loads no
  // transfer library and runs no thread. Lock held.
  void startWorker() {
    if (multi) return;
    initialiseCurlOnce();
    multi = curl_multi_init();
    if (!multi) throw std::runtime_error("curl_multi_init failed");
    worker = std::thread([this] { run(); });
  }

  // Tasks of an earlier run that were running go on at once.
  void startWorkerForTakenOverTasks() {
    std::lock_guard lock(mutex);
    if (!toStart.empty()) startWorker();
  }

  void stopWorker() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      if (!multi) return;
    }
    curl_multi_wakeup(multi);
    if (worker.joinable()) worker.join();
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<TaskRecord>> starts, cancels;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        starts.swap(toStart);
        cancels.swap(toCancel);
      }
      for (auto& task : starts) startTransfer(task, false);
      for (auto& task : cancels) cancelTask(task);
      int active = 0;
      curl_multi_perform(multi, &active);
      collectFinished();
      const auto now = SteadyClock::now();
      auto wake = endStalled(now);
      wake = std::min(wake, reportProgress(now));
      if (bytesUnsaved && now - lastSave >= kStateSaveInterval) {
        bytesUnsaved = false;
        lastSave = now;
        save();
      } else if (bytesUnsaved) {
        wake = std::min(wake, lastSave + kStateSaveInterval);
      }
      auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - SteadyClock::now());
      timeout = std::clamp(timeout, std::chrono::milliseconds(0), std::chrono::milliseconds(kAtRest));
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    }
    // Stopped: the partial files stay for the next session, with the bytes so far on record.
    for (auto& transfer : running) {
      curl_multi_remove_handle(multi, transfer->easy());
      transfer->keepForLater();
      std::lock_guard lock(transfer->task()->mutex);
      transfer->task()->bytesWritten = transfer->bytesWritten();
    }
    running.clear();
    save();
  }

  void startTransfer(const std::shared_ptr<TaskRecord>& task, bool fromStart) {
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

  void cancelTask(const std::shared_ptr<TaskRecord>& task) {
    const TransferError cancelled{TransferError::cancelledCode, "cancelled"};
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

  void failTask(const std::shared_ptr<TaskRecord>& task, TransferError error) {
    {
      std::lock_guard lock(task->mutex);
      task->phase = TaskPhase::Failed;
      task->error = error;
    }
    save();
    post(task, CompletedEvent{std::move(error)});
  }

  void collectFinished() {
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

  void finishWhole(BackgroundTransfer& transfer) {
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

  SteadyClock::time_point endStalled(SteadyClock::time_point now) {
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

  SteadyClock::time_point reportProgress(SteadyClock::time_point now) {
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
};

DownloadTask::DownloadTask(std::weak_ptr<BackgroundSessionCore> core, std::shared_ptr<TaskRecord> record)
    : core_(std::move(core)), record_(std::move(record)) {}

std::uint64_t DownloadTask::taskIdentifier() const { return record_->identifier; }

std::string DownloadTask::taskDescription() const {
  std::lock_guard lock(record_->mutex);
  return record_->description;
}

void DownloadTask::setTaskDescription(std::string description) {
  {
    std::lock_guard lock(record_->mutex);
    record_->description = std::move(description);
  }
  if (auto core = core_.lock()) core->save();
}

std::string DownloadTask::originalURL() const { return record_->url; }

std::optional<long> DownloadTask::httpStatus() const {
  std::lock_guard lock(record_->mutex);
  return record_->httpStatus;
}

void DownloadTask::resume() {
  auto core = core_.lock();
  if (!core) return;
  {
    std::lock_guard lock(record_->mutex);
    if (record_->phase != TaskPhase::Suspended) return;
    record_->phase = TaskPhase::Running;
  }
  core->save();
  core->requestStart(record_);
}

void DownloadTask::cancel() {
  if (auto core = core_.lock()) core->requestCancel(record_);
}

BackgroundSession::BackgroundSession(std::shared_ptr<BackgroundSessionCore> core) : core_(std::move(core)) {}

BackgroundSession::~BackgroundSession() {
  // A drain is the last to hold it: the queue cannot wait for itself, so another thread ends it
  // (the drains still queued find the session closed).
  if (core_->delegateQueue->isCurrent())
    dispatch::detachTask(
        [queue = std::shared_ptr<dispatch::OperationQueue>(std::move(core_->delegateQueue))]() mutable { queue.reset(); });
}

void BackgroundSession::close(BackgroundSession* session) {
  auto& core = *session->core_;
  core.stopWorker();
  // The callbacks under way record what they did before the next session may read the file.
  const bool deleteNow = core.live->close(session, drainingFor == core.live.get());
  core.closeStateFile();
  {
    std::lock_guard lock(registryMutex);
    registry().erase(core.registryKey);
    registryChanged.notify_all();
  }
  if (deleteNow) delete session;
}

std::shared_ptr<BackgroundSession> BackgroundSession::open(BackgroundSessionConfiguration configuration,
                                                           std::weak_ptr<BackgroundSessionDelegate> delegate) {
  if (!isSafePathComponent(configuration.identifier))
    throw std::invalid_argument("a background session's identifier must be one path component");
  std::filesystem::create_directories(configuration.stateDirectory);
  // The state file's URLs carry access tokens: the folder is the owner's alone.
  std::filesystem::permissions(configuration.stateDirectory, std::filesystem::perms::owner_all);
  const auto key = configuration.identifier + '\n' + std::filesystem::canonical(configuration.stateDirectory).string();
  {
    std::unique_lock lock(registryMutex);
    registryChanged.wait(lock, [&] { return !registry().contains(key) || !registry()[key].expired(); });
    if (registry().contains(key)) throw std::logic_error("the background session " + configuration.identifier + " is open");
    registry()[key];  // held while it opens
  }
  try {
    auto core = std::make_shared<BackgroundSessionCore>(std::move(configuration));
    core->delegate = std::move(delegate);
    core->registryKey = key;
    auto session = std::shared_ptr<BackgroundSession>(new BackgroundSession(core), &BackgroundSession::close);
    core->live->session = session.get();
    core->live->core = core.get();
    {
      std::lock_guard lock(registryMutex);
      registry()[key] = session;
    }
    core->restore(core);
    core->startWorkerForTakenOverTasks();
    return session;
  } catch (...) {
    std::lock_guard lock(registryMutex);
    registry().erase(key);
    registryChanged.notify_all();
    throw;
  }
}

std::shared_ptr<DownloadTask> BackgroundSession::downloadTask(std::string url) {
  std::shared_ptr<DownloadTask> task;
  {
    std::lock_guard lock(core_->mutex);
    auto record = std::make_shared<TaskRecord>(core_->nextIdentifier++, std::move(url));
    task = BackgroundSessionCore::makeTask(core_, record);
    core_->tasks[record->identifier] = task;
  }
  core_->save();
  return task;
}

dispatch::OperationQueue& BackgroundSession::delegateQueue() { return *core_->delegateQueue; }

std::vector<std::shared_ptr<DownloadTask>> BackgroundSession::allTasks() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::shared_ptr<DownloadTask>> all;
  for (const auto& [id, task] : core_->tasks) all.push_back(task);
  return all;
}

const BackgroundSessionConfiguration& BackgroundSession::configuration() const { return core_->configuration; }

}  // namespace ltv::net
