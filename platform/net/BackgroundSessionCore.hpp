#pragma once

// The background session's core, shared by the files that make it up: BackgroundSession.cpp (the
// registry of open sessions, opening and closing, the task handles), BackgroundSessionState.cpp
// (the state file's save and what a session takes over from an earlier run),
// BackgroundSessionDelivery.cpp (the events for the delegate, in order, on its queue) and
// BackgroundSessionWorker.cpp (the transfer thread: transfers that start, end, stall and report).

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/BackgroundSession.hpp"
#include "platform/net/BackgroundSessionStateFile.hpp"
#include "platform/net/BackgroundTaskRecord.hpp"
#include "platform/net/BackgroundTransfer.hpp"

namespace ltv::net {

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

inline thread_local SessionLiveness* drainingFor = nullptr;  // the session whose events this thread delivers

struct BackgroundSessionCore {
  using SteadyClock = std::chrono::steady_clock;
  static constexpr auto kProgressInterval = std::chrono::milliseconds(200);
  // Bytes so far reach the state file this often while they arrive (changes of state at once).
  static constexpr auto kStateSaveInterval = std::chrono::milliseconds(500);
  // With nothing under way the thread sleeps until a task handle wakes it.
  static constexpr auto kAtRest = std::chrono::hours(24);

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

  // BackgroundSession.cpp
  explicit BackgroundSessionCore(BackgroundSessionConfiguration c);
  ~BackgroundSessionCore();
  static std::shared_ptr<DownloadTask> makeTask(const std::shared_ptr<BackgroundSessionCore>& core,
                                                std::shared_ptr<TaskRecord> record);
  std::filesystem::path partialFileOf(const TaskRecord& task) const;
  std::shared_ptr<DownloadTask> taskNamed(std::uint64_t identifier) const;

  // BackgroundSessionState.cpp
  void save();
  void closeStateFile();
  void restore(const std::shared_ptr<BackgroundSessionCore>& self);

  // BackgroundSessionDelivery.cpp
  void post(const std::shared_ptr<TaskRecord>& task, TaskEvent event);
  void scheduleDrain(const std::shared_ptr<TaskRecord>& task);
  std::optional<SteadyClock::time_point> offerProgress(const std::shared_ptr<TaskRecord>& task, std::int64_t bytes,
                                                       std::int64_t written, std::int64_t expected,
                                                       SteadyClock::time_point now, bool last = false);
  static void drain(const std::shared_ptr<SessionLiveness>& live, const std::shared_ptr<TaskRecord>& record);
  bool deliver(SessionLiveness& live, BackgroundSessionDelegate& delegate, DownloadTask& task, const TaskEvent& event);

  // BackgroundSessionWorker.cpp
  void requestStart(const std::shared_ptr<TaskRecord>& task);
  void requestCancel(const std::shared_ptr<TaskRecord>& task);
  // Puts the task on the worker's list (toStart or toCancel) and wakes the worker.
  void request(std::vector<std::shared_ptr<TaskRecord>>& list, const std::shared_ptr<TaskRecord>& task);
  void startWorker();
  void startWorkerForTakenOverTasks();
  void stopWorker();
  void run();
  void startTransfer(const std::shared_ptr<TaskRecord>& task, bool fromStart);
  void cancelTask(const std::shared_ptr<TaskRecord>& task);
  void failTask(const std::shared_ptr<TaskRecord>& task, TransferError error);
  void collectFinished();
  void finishWhole(BackgroundTransfer& transfer);
  SteadyClock::time_point endStalled(SteadyClock::time_point now);
  SteadyClock::time_point reportProgress(SteadyClock::time_point now);
};

}  // namespace ltv::net
