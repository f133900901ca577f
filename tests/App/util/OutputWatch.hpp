#pragma once

// Everything the process shows while a test runs: standard output and error (the console) and
// the unified log. With the stored log, these are the four places a secret must never reach.

#include <gtest/gtest.h>

#include <string>

#include "App/Shared/util/Database.hpp"
#include "tests/support/LogCapture.hpp"

namespace ltv::test {

class OutputWatch {
 public:
  OutputWatch() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~OutputWatch() { finish(); }
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  // Standard output so far; the capture ends with the first read.
  const std::string& console() {
    finish();
    return out_;
  }

  void expectNowhere(const std::string& secret) {
    finish();
    EXPECT_EQ(out_.find(secret), std::string::npos) << "on standard output";
    EXPECT_EQ(err_.find(secret), std::string::npos) << "on standard error";
    for (const auto& r : log_.records()) EXPECT_EQ(r.text.find(secret), std::string::npos) << "in the unified log";
    for (const auto& e : Database::shared().getAllLogs())
      EXPECT_EQ(e.message.find(secret), std::string::npos) << "in the stored log";
  }

  LogCapture& unifiedLog() { return log_; }

 private:
  void finish() {
    if (finished_) return;
    finished_ = true;
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
  }
  LogCapture log_;
  bool finished_ = false;
  std::string out_;
  std::string err_;
};

}  // namespace ltv::test
