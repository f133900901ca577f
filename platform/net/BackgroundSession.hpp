#pragma once

// The background transfer session: download tasks that run on one curl multi handle on a
// transfer thread of the session, write their bodies straight to partial files, and report to a
// delegate on an operation queue of the session (up to five callbacks at once, those of one task
// always one after the other, in order).
//
// The session keeps its tasks in a state file in its state directory (written as bytes arrive,
// atomically replaced), so that a session opened again with the same identifier, after the
// program ended or was killed, carries on: transfers under way resume (with an HTTP Range request
// where the server offers ranges, else from the start), events that were not delivered yet go to
// the new delegate. Nothing is written outside the state directory.
//
// Nothing waits forever: a connection not made within `connectLimit`, or a transfer that moves
// no byte for `stallLimit` (waiting for the answer included), ends with an error. So do a status
// outside 2xx (the body is never handed over), a body shorter or longer than announced, and a
// dropped connection; the partial file is then removed. There is no retry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queues.hpp"

namespace ltv::net {

// Why a transfer ended without a file. `code` is the transfer library's result code for a
// transport failure (a stall, a dropped connection, a body of the wrong length), the HTTP status
// for an answer outside 2xx, and `cancelledCode` for a cancelled task. The description never
// carries the URL's query.
struct TransferError {
  static constexpr int cancelledCode = -999;
  int code = 0;
  std::string description;
};

class BackgroundSession;
struct BackgroundSessionCore;
struct TaskRecord;

class DownloadTask {
 public:
  std::uint64_t taskIdentifier() const;
  std::string taskDescription() const;               // empty when none
  void setTaskDescription(std::string description);  // kept across a restart
  std::string originalURL() const;                   // as given (it may hold "?token=")
  // The status of the last answer (after redirects), once its headers arrived.
  std::optional<long> httpStatus() const;
  // A new task is suspended until resumed; resuming a running or finished task does nothing.
  void resume();
  // Ends the task with the error "cancelled" (code `TransferError::cancelledCode`), unless it
  // has already ended.
  void cancel();

  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

 private:
  friend struct BackgroundSessionCore;
  DownloadTask(std::weak_ptr<BackgroundSessionCore> core, std::shared_ptr<TaskRecord> record);
  std::weak_ptr<BackgroundSessionCore> core_;
  std::shared_ptr<TaskRecord> record_;
};

class BackgroundSessionDelegate {
 public:
  virtual ~BackgroundSessionDelegate() = default;
  // Bytes arrived: at most every 0.2 s per task, but for the last bytes of a whole body, which
  // come at once, before its file. totalBytesWritten counts the bytes of an earlier
  // run that a Range request resumed; totalBytesExpectedToWrite is -1 when the server sends no
  // length.
  virtual void didWriteData(BackgroundSession& session, DownloadTask& task, std::int64_t bytesWritten,
                            std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) = 0;
  // Only for a 2xx transfer whose body arrived whole. The file is removed after this returns, so
  // the delegate moves it; it lies in the state directory, so a rename to the documents folder
  // (same file system) works.
  virtual void didFinishDownloadingTo(BackgroundSession& session, DownloadTask& task,
                                      const std::filesystem::path& location) = 0;
  // Always last, once per task: no error after didFinishDownloadingTo, an error otherwise.
  virtual void didCompleteWithError(BackgroundSession& session, DownloadTask& task,
                                    const std::optional<TransferError>& error) = 0;
  // Once the tasks taken over from an earlier run (those that were resumed or had events left)
  // have all completed; not called when there were none.
  virtual void didFinishEventsForBackgroundSession(BackgroundSession& session) = 0;
};

struct BackgroundSessionConfiguration {
  std::string identifier;                // e.g. "LtvDownloader"; a safe path component (see PathComponent.hpp)
  std::filesystem::path stateDirectory;  // state file + partial files; made when missing
  std::chrono::milliseconds connectLimit{std::chrono::seconds(10)};
  std::chrono::milliseconds stallLimit{std::chrono::seconds(30)};
};

class BackgroundSession {
 public:
  // One session per identifier and state directory at a time in a process: opening one that is
  // open throws std::logic_error (one being destroyed is waited for). An identifier that is not
  // one path component throws std::invalid_argument.
  //
  // Tasks of an earlier run come back: those that were running resume at once (their events go
  // to this delegate); suspended ones stay suspended, listed in allTasks(). The delegate is held
  // weakly; while it is gone, events wait in the state file for the next session.
  static std::shared_ptr<BackgroundSession> open(BackgroundSessionConfiguration configuration,
                                                 std::weak_ptr<BackgroundSessionDelegate> delegate);
  // Dropping the last hold on the session stops its transfers (their partial files and the state
  // stay for the next session) and waits for the callbacks under way; then no callback runs and
  // nothing more of it is written. Undelivered events stay in the state file; those whose callback
  // returned while it closed are recorded as delivered, not repeated. Dropped from inside
  // a callback, it ends when that callback returns. As with any synchronous wait, do not drop it
  // on a thread that a callback under way waits for.
  ~BackgroundSession();
  BackgroundSession(const BackgroundSession&) = delete;
  BackgroundSession& operator=(const BackgroundSession&) = delete;

  // Made suspended; the URL carries what the server needs (no headers are sent).
  std::shared_ptr<DownloadTask> downloadTask(std::string url);
  dispatch::OperationQueue& delegateQueue();  // at most 5 operations at once
  // The tasks whose didCompleteWithError has not yet returned, by identifier.
  std::vector<std::shared_ptr<DownloadTask>> allTasks() const;
  const BackgroundSessionConfiguration& configuration() const;

 private:
  explicit BackgroundSession(std::shared_ptr<BackgroundSessionCore> core);
  static void close(BackgroundSession* session);  // the deleter of the handle open() gives out
  friend struct BackgroundSessionCore;
  std::shared_ptr<BackgroundSessionCore> core_;
};

}  // namespace ltv::net
