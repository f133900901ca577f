#pragma once

// Every wall-clock read and every timer goes through one Clock, so tests can run on a manual one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ltv::dispatch {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

namespace detail {
class WaiterRegistry;
}

// What a waiter sleeps on when that is not a condition variable (a run loop that also waits on
// file descriptors).
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps until wake() is called or the timeout (none: no limit) has passed; a wake() that came
  // while the sleeper was not asleep ends its next sleep at once.
  virtual void sleep(std::optional<std::chrono::nanoseconds> timeout) = 0;
  virtual void wake() = 0;  // from any thread
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits until the deadline has passed on this clock, or until the condition is notified;
  // returns as soon as either happens (the caller re-checks its state and the time). The lock
  // must be held on entry and is held again on return; it is released while waiting. A deadline
  // of TimePoint::max() waits for a notification (or wakeWaiters) only.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                         TimePoint deadline) = 0;
  // The same for a waiter that sleeps on a Sleeper, with the lock released.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, Sleeper& sleeper, TimePoint deadline) = 0;
  // Wakes every waiter of this clock so it looks at the time again (a manual clock that moved,
  // a clock that was replaced by install()).
  virtual void wakeWaiters() {}

  // Milliseconds since 1970, truncated toward zero.
  std::int64_t millisecondsSince1970() const;
  double secondsSince1970() const;

  // The clock of the process: the system clock unless a test installed another one. Both are
  // thread-safe. A clock once installed is kept alive for the rest of the process, so a
  // reference returned by current() never dangles. The clock that install() replaces is
  // retired: its waiters are woken and its waitUntil returns at once from then on (until it is
  // installed again), so that waiters go on with the new clock. Deadlines already computed stay
  // as they were.
  static Clock& current();
  static void install(std::shared_ptr<Clock> clock);  // nullptr restores the system clock

 protected:
  // Read by waitUntil under the lock that wakeWaiters takes, so that a retirement is not missed.
  bool retired() const { return retired_.load(); }

 private:
  std::atomic<bool> retired_{false};
};

class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  TimePoint now() const override;
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, TimePoint deadline) override;
  void waitUntil(std::unique_lock<std::mutex>& lock, Sleeper& sleeper, TimePoint deadline) override;
  void wakeWaiters() override;

 private:
  std::unique_ptr<detail::WaiterRegistry> waiters_;
};

// A clock that moves only when told to; timers due by then fire on their own run loop or queue.
// A wait on it returns only when notified or when the clock has been moved to (or past) the
// deadline: set() and advance() wake every waiter, without a lost wake-up.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;
  TimePoint now() const override;
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, TimePoint deadline) override;
  void waitUntil(std::unique_lock<std::mutex>& lock, Sleeper& sleeper, TimePoint deadline) override;
  void wakeWaiters() override;

  void set(TimePoint time);
  void advance(Duration by);

 private:
  std::unique_ptr<detail::WaiterRegistry> waiters_;  // also guards the time
  TimePoint now_;
};

}  // namespace ltv::dispatch
