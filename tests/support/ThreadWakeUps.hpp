#pragma once

// How often a thread of this process, found by its name, has gone to sleep and woken so far
// (its voluntary context switches); none when no thread has that name.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace ltv::test {

inline std::optional<long> threadWakeUps(std::string_view threadName) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != threadName) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

}  // namespace ltv::test
