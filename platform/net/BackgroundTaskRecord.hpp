#pragma once

// What the background session knows of one download task: what the state file keeps, and the
// events waiting for the delegate. Shared by the task handle, the transfer thread and the
// delegate queue; every field but the first two is guarded by `mutex`.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/net/BackgroundSession.hpp"

namespace ltv::net {

enum class TaskPhase {
  Suspended,   // made, not resumed
  Running,     // resumed; its body goes to the partial file
  Downloaded,  // the body arrived whole: the file waits to be handed over
  HandedOver,  // didFinishDownloadingTo returned: completion waits to be delivered
  Failed,      // ended with `error`: completion waits to be delivered
  Done,        // didCompleteWithError returned: forgotten
};

struct ProgressEvent {
  std::int64_t bytesWritten = 0;
  std::int64_t totalBytesWritten = 0;
  std::int64_t totalBytesExpected = -1;
};
struct FinishedEvent {};
struct CompletedEvent {
  std::optional<TransferError> error;
};
using TaskEvent = std::variant<ProgressEvent, FinishedEvent, CompletedEvent>;

struct TaskRecord {
  TaskRecord(std::uint64_t identifier, std::string url) : identifier(identifier), url(std::move(url)) {}

  const std::uint64_t identifier;
  const std::string url;

  mutable std::mutex mutex;
  std::string description;
  TaskPhase phase = TaskPhase::Suspended;
  std::optional<long> httpStatus;
  std::int64_t bytesWritten = 0;    // in the partial file
  std::int64_t bytesExpected = -1;  // the whole body; -1 when unknown
  // What a Range request of a later run needs: the server offered ranges, and the validator
  // that tells whether the file is still the same.
  bool acceptsRanges = false;
  std::string entityTag;
  std::string lastModified;
  std::optional<TransferError> error;
  bool takenOver = false;  // from an earlier run: counts for didFinishEventsForBackgroundSession

  // Events for the delegate, in order; one drain at a time runs them.
  std::deque<TaskEvent> events;
  bool draining = false;
  // Progress goes out at most every so often, counted from the end of the last callback.
  bool progressInFlight = false;
  std::chrono::steady_clock::time_point lastProgressDelivered{};
  bool progressDelivered = false;
};

}  // namespace ltv::net
