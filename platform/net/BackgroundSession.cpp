/*
 * Opens named background download sessions, no more than one at a time per identifier and state
 * folder. A registry maps that key to a weak pointer. open waits while a session with the same key
 * is being destroyed, then registers a placeholder, builds the core, restores its state and starts
 * a worker for the tasks it took over. The session's shared pointer uses close as its deleter.
 * close stops the worker, closes the live state and the state file, and only then erases the key
 * and wakes any waiting opener. Each DownloadTask holds a weak core and a shared TaskRecord.
 */
#include "platform/net/BackgroundSessionCore.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/net/PathComponent.hpp"

namespace ltv::net {

namespace {

// The sessions open in this process, and those being destroyed (expired, not yet erased).
std::mutex registryMutex;
// Openers wait on this until a key is erased.
std::condition_variable registryChanged;
std::map<std::string, std::weak_ptr<BackgroundSession>>& registry() {
  // Allocated and never deleted, so it is not destroyed at exit while a session may still close.
  static auto* sessions = new std::map<std::string, std::weak_ptr<BackgroundSession>>();
  return *sessions;
}

}  // namespace

BackgroundSessionCore::BackgroundSessionCore(BackgroundSessionConfiguration c)
    : configuration(std::move(c)),
      partialDirectory(configuration.stateDirectory / configuration.identifier),
      stateFile(configuration.stateDirectory / (configuration.identifier + ".state")) {
  delegateQueue = std::make_unique<dispatch::OperationQueue>("BackgroundSession " + configuration.identifier, 5);
}

BackgroundSessionCore::~BackgroundSessionCore() {
  // The worker stops before the multi handle it may use is cleaned up.
  stopWorker();
  if (multi) curl_multi_cleanup(multi);
}

std::shared_ptr<DownloadTask> BackgroundSessionCore::makeTask(const std::shared_ptr<BackgroundSessionCore>& core,
                                                              std::shared_ptr<TaskRecord> record) {
  return std::shared_ptr<DownloadTask>(new DownloadTask(core, std::move(record)));
}

std::filesystem::path BackgroundSessionCore::partialFileOf(const TaskRecord& task) const {
  // Task 7 gives <partialDirectory>/7.part.
  return partialDirectory / (std::to_string(task.identifier) + ".part");
}

std::shared_ptr<DownloadTask> BackgroundSessionCore::taskNamed(std::uint64_t identifier) const {
  std::lock_guard lock(mutex);
  auto it = tasks.find(identifier);
  // An unknown identifier answers null.
  return it == tasks.end() ? nullptr : it->second;
}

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
  // Saved outside the record's lock. When the core is gone, the description changes but is not
  // saved.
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
    // Only a suspended task starts; in any other phase this returns without saving.
    if (record_->phase != TaskPhase::Suspended) return;
    record_->phase = TaskPhase::Running;
  }
  // The new phase is saved before the start is asked for.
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
    dispatch::detachTask([queue = std::shared_ptr<dispatch::OperationQueue>(
                              std::move(core_->delegateQueue))]() mutable { queue.reset(); });
}

void BackgroundSession::close(BackgroundSession* session) {
  auto& core = *session->core_;
  core.stopWorker();
  // The callbacks under way record what they did before the next session may read the file.
  const bool deleteNow = core.live->close(session, drainingFor == core.live.get());
  core.closeStateFile();
  {
    std::lock_guard lock(registryMutex);
    // Erased only after the state file is closed, so an opener waiting for this key reads a
    // finished file.
    registry().erase(core.registryKey);
    registryChanged.notify_all();
  }
  if (deleteNow) delete session;
}

std::shared_ptr<BackgroundSession> BackgroundSession::open(BackgroundSessionConfiguration configuration,
                                                           std::weak_ptr<BackgroundSessionDelegate> delegate) {
  // The identifier names both a folder and a file, so it must be one path component.
  if (!isSafePathComponent(configuration.identifier))
    throw std::invalid_argument("a background session's identifier must be one path component");
  std::filesystem::create_directories(configuration.stateDirectory);
  // The state file's URLs carry access tokens: the folder is the owner's alone.
  std::filesystem::permissions(configuration.stateDirectory, std::filesystem::perms::owner_all);
  // The canonical folder makes two spellings of one folder share a key; a newline separates the
  // two parts.
  const auto key = configuration.identifier + '\n' + std::filesystem::canonical(configuration.stateDirectory).string();
  {
    std::unique_lock lock(registryMutex);
    // Waits while the key is present but expired, which covers both a session being destroyed and
    // a placeholder of an open under way. It returns when the key is absent, or present and live;
    // a live key then throws.
    registryChanged.wait(lock, [&] { return !registry().contains(key) || !registry()[key].expired(); });
    if (registry().contains(key))
      throw std::logic_error("the background session " + configuration.identifier + " is open");
    // An empty weak pointer is expired, so a concurrent open of the same key waits until this one
    // finishes or fails.
    registry()[key];  // held while it opens
  }
  try {
    auto core = std::make_shared<BackgroundSessionCore>(std::move(configuration));
    core->delegate = std::move(delegate);
    core->registryKey = key;
    // close runs when the last owner lets go.
    auto session = std::shared_ptr<BackgroundSession>(new BackgroundSession(core), &BackgroundSession::close);
    core->live->session = session.get();
    core->live->core = core.get();
    {
      std::lock_guard lock(registryMutex);
      // The placeholder is replaced by the live session before its state is restored.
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
    // Identifiers are taken and incremented under the core's lock, so no two tasks share one.
    auto record = std::make_shared<TaskRecord>(core_->nextIdentifier++, std::move(url));
    task = BackgroundSessionCore::makeTask(core_, record);
    core_->tasks[record->identifier] = task;
  }
  // Saved after the lock is released.
  core_->save();
  return task;
}

dispatch::OperationQueue& BackgroundSession::delegateQueue() { return *core_->delegateQueue; }

std::vector<std::shared_ptr<DownloadTask>> BackgroundSession::allTasks() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::shared_ptr<DownloadTask>> all;
  // A copy taken under the lock; tasks added later are not in it.
  for (const auto& [id, task] : core_->tasks) all.push_back(task);
  return all;
}

const BackgroundSessionConfiguration& BackgroundSession::configuration() const { return core_->configuration; }

}  // namespace ltv::net
