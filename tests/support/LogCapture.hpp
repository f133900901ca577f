/*
 * Installs a log sink that appends each record under the mutex, as records may come from any
 * thread; records() returns a copy.
 */
#pragma once

// Captures the unified log's lines while it lives.

#include <mutex>
#include <vector>

#include "platform/system/UnifiedLog.hpp"

namespace ltv::test {

class LogCapture {
 public:
  LogCapture() {
    sys::setLogSink([this](const sys::LogRecord& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  // An empty sink replaces the lambda holding this pointer.
  ~LogCapture() { sys::setLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<sys::LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<sys::LogRecord> records_;
};

}  // namespace ltv::test
