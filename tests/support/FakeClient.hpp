#pragma once

// A web application inside the test process: keeps every message the bridge sends it.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/shell/Bridge.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {

class FakeClient final : public shell::Client {
 public:
  void send(std::string message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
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

  // The first message that matches, waiting up to the patience; null when none came.
  template <class Pred>
  Json waitForMessage(Pred matches) const {
    std::unique_lock lock(mutex_);
    Json found;
    arrived_.wait_for(lock, patience, [&] {
      for (const auto& text : messages_) {
        Json m = Json::parse(text);
        if (matches(m)) {
          found = std::move(m);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Json answer(const std::string& id) const {
    return waitForMessage([&](const Json& m) { return m.contains("id") && m["id"] == id; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> messages_;
};

}  // namespace ltv::test
