#pragma once

// A web application on the far side of the bridge that keeps what it is sent.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/shell/Bridge.hpp"

namespace ltv::test {

class FakeClient : public shell::Client {
 public:
  void send(const std::string& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(Json::parse(message));
    arrived_.notify_all();
  }

  // The first message matching the predicate, waiting up to the timeout; null when none came.
  template <class Pred>
  Json waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    Json found;
    arrived_.wait_for(lock, timeout, [&] {
      for (const auto& m : messages_)
        if (pred(m)) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }

  Json answer(const std::string& id) {
    return waitFor([&](const Json& m) { return m.contains("id") && m["id"] == id; });
  }

  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Json> messages_;
};

}  // namespace ltv::test
