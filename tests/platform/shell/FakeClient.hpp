#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/Bridge.hpp"
#include "tests/platform/shell/Patience.hpp"

namespace ltv::shell::test {

// A client inside the test process: keeps every message the bridge sends it.
class FakeClient final : public Client {
 public:
  void send(const std::string& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    arrived_.notify_all();
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // The messages so far once there are at least `count`, or whatever came within the patience.
  std::vector<std::string> waitFor(std::size_t count) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, patience, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> messages_;
};

}  // namespace ltv::shell::test
