#pragma once

// Collects completions that arrive on other threads; every wait has a timeout.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/support/Patience.hpp"

namespace ltv::test {

template <class T>
class ResultCollector {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }

  // The first `count` results in their order of arrival; fewer when the patience ran out.
  std::vector<T> waitFor(std::size_t count, std::chrono::milliseconds timeout = patience) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
    return values_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

}  // namespace ltv::test
