#pragma once

#include <memory>

#include "platform/dispatch/Clock.hpp"

namespace ltv::dispatch::test {

// Installs a manual clock for the life of the scope, then restores the system clock.
class ManualClockScope {
 public:
  ManualClockScope() : clock_(std::make_shared<ManualClock>()) { Clock::install(clock_); }
  ~ManualClockScope() { Clock::install(nullptr); }
  ManualClockScope(const ManualClockScope&) = delete;
  ManualClockScope& operator=(const ManualClockScope&) = delete;

  ManualClock& clock() { return *clock_; }
  void advance(Duration by) { clock_->advance(by); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace ltv::dispatch::test
