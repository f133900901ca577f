#pragma once

// The background session's state file: its unfinished tasks (URL, description, where each one
// stands, bytes so far, what a Range request of a later run needs) as JSON, replaced atomically
// (a new file renamed over the old one, so that a killed process leaves a whole one), readable
// by the owner only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/net/BackgroundTaskRecord.hpp"

namespace ltv::net {

struct SessionState {
  std::uint64_t nextTaskIdentifier = 1;
  std::vector<std::shared_ptr<TaskRecord>> tasks;  // by identifier
};

class SessionStateFile {
 public:
  explicit SessionStateFile(std::filesystem::path path);

  // Nothing when there is no file; an unreadable one is set aside (renamed with ".unreadable")
  // with one line on standard error, so that it cannot stop every later session.
  SessionState load() const;
  // Writes every task that is not Done. Throws std::system_error when the file cannot be written.
  void save(std::uint64_t nextTaskIdentifier, const std::vector<std::shared_ptr<TaskRecord>>& tasks) const;

 private:
  std::filesystem::path path_;
};

}  // namespace ltv::net
