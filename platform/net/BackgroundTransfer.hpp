#pragma once

// One attempt at a download task's body: a curl easy handle whose body goes straight into the
// task's partial file, resuming it with a Range request when the server offered ranges. It
// judges the answer as its headers arrive (a status outside 2xx or a range that does not fit
// stops it at once) and, when curl is done, whether the body came whole.
//
// Used by the session's transfer thread only.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/BackgroundTaskRecord.hpp"

namespace ltv::net {

class BackgroundTransfer {
 public:
  enum class Outcome {
    Whole,    // a 2xx answer, its body complete in the partial file
    Failed,   // see error(); the partial file is removed
    Restart,  // the server answered the Range request with something else: try again from 0
  };

  // Throws std::system_error when the partial file cannot be opened.
  BackgroundTransfer(std::shared_ptr<TaskRecord> task, std::filesystem::path partialFile,
                     std::chrono::milliseconds connectLimit, bool fromStart);
  ~BackgroundTransfer();
  BackgroundTransfer(const BackgroundTransfer&) = delete;
  BackgroundTransfer& operator=(const BackgroundTransfer&) = delete;

  CURL* easy() const { return easy_; }
  const std::shared_ptr<TaskRecord>& task() const { return task_; }
  const std::filesystem::path& partialFile() const { return partialFile_; }

  // When curl reports the transfer done with `code`.
  Outcome finish(CURLcode code);
  const std::optional<TransferError>& error() const { return error_; }
  // Ends it without curl's word (a stall, a cancel): the outcome is Failed with this error.
  void fail(TransferError error);
  // Closes the partial file and keeps it, for a later run.
  void keepForLater();

  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }
  std::int64_t bytesWritten() const { return written_; }
  std::int64_t bytesExpected() const { return expected_; }
  // The bytes written since the last call.
  std::int64_t takeUnreportedBytes() { return std::exchange(unreported_, 0); }
  std::int64_t unreportedBytes() const { return unreported_; }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self);

  bool acceptAnswer();  // at the end of the final answer's headers
  void removePartialFile();
  TransferError describe(CURLcode code) const;

  std::shared_ptr<TaskRecord> task_;
  std::filesystem::path partialFile_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  int fd_ = -1;
  char errorBuffer_[CURL_ERROR_SIZE] = {};

  std::int64_t requestedOffset_ = 0;
  std::int64_t written_ = 0;
  std::int64_t unreported_ = 0;
  std::int64_t expected_ = -1;
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();

  // The answer whose headers are arriving (a redirect's or an interim one's are dropped).
  struct Answer {
    long status = 0;
    std::optional<std::int64_t> contentLength;
    std::string contentRange;
    bool acceptsRanges = false;
    bool hasLocation = false;
    std::string entityTag;
    std::string lastModified;
  };
  Answer answer_;
  bool bodyStarted_ = false;
  bool restart_ = false;
  bool excess_ = false;
  std::optional<TransferError> error_;
};

}  // namespace ltv::net
