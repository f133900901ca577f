/*
 * Tests the process clock that the dispatch queues read. ManualClock starts at a fixed time, moves
 * only on advance or set, and wakes the threads waiting in its waitUntil when it moves, when their
 * condition is notified, and when another clock replaces it. Clock::install swaps the clock that
 * Clock::current returns, and installing null brings back a SystemClock that follows the real
 * time. Waiters re-check now() in a loop after each return, as the queues do.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/dispatch/Clock.hpp"

namespace ltv::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 5s;  // only reached when a test fails

// 1'700'000'000'123'999'999 ns gives 123 ms past the second: the 999'999 ns that remain are
// dropped, not rounded up.
TEST(ClockTest, MillisecondsSince1970TruncateTowardZero) {
  ManualClock clock(TimePoint(1'700'000'000'123'999'999ns));
  EXPECT_EQ(clock.millisecondsSince1970(), 1'700'000'000'123);
  EXPECT_DOUBLE_EQ(clock.secondsSince1970(), 1'700'000'000.123999999);

  // -1'999'999 ns is -1.999999 ms. Truncation toward zero gives -1, where flooring would give -2.
  clock.set(TimePoint(-1'999'999ns));
  EXPECT_EQ(clock.millisecondsSince1970(), -1);
  clock.set(TimePoint(999'999ns));
  EXPECT_EQ(clock.millisecondsSince1970(), 0);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  const TimePoint start = clock.now();
  // A fresh ManualClock starts at 1'700'000'000 s past the epoch.
  EXPECT_EQ(start, TimePoint(1'700'000'000s));
  EXPECT_EQ(clock.now(), start);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), start + 1500ms);
  clock.set(start);
  EXPECT_EQ(clock.now(), start);
}

TEST(ClockTest, InstallReplacesTheProcessClockAndNullRestoresTheSystemClock) {
  auto manual = std::make_shared<ManualClock>();
  Clock::install(manual);
  EXPECT_EQ(&Clock::current(), manual.get());
  EXPECT_EQ(Clock::current().now(), manual->now());

  Clock::install(nullptr);
  ASSERT_NE(dynamic_cast<SystemClock*>(&Clock::current()), nullptr);
  const auto difference = Clock::current().now() - std::chrono::system_clock::now();
  // One second of slack covers the time that passes between the two reads.
  EXPECT_LT(std::chrono::abs(difference), 1s);
}

// Waits on the clock the way the queues do: re-checks the time after every return.
struct Waiter {
  std::mutex mutex;
  std::condition_variable condition;
  // Counts every return from waitUntil, so a test can tell sleeping apart from polling.
  std::atomic<int> returns{0};

  std::future<void> start(Clock& clock, TimePoint deadline) {
    return std::async(std::launch::async, [this, &clock, deadline] {
      std::unique_lock lock(mutex);
      while (clock.now() < deadline) {
        // The deadline is re-checked by the loop, so a return before it is reached only costs
        // another wait.
        clock.waitUntil(lock, condition, deadline);
        ++returns;
      }
    });
  }
};

TEST(ClockTest, ManualWaitReturnsOnceTheClockReachesTheDeadline) {
  ManualClock clock;
  Waiter waiter;
  auto done = waiter.start(clock, clock.now() + 10s);
  clock.advance(4s);
  EXPECT_NE(done.wait_for(20ms), std::future_status::ready);  // still 6 s to go
  clock.advance(6s);
  ASSERT_EQ(done.wait_for(kGenerous), std::future_status::ready);
  // It slept between the moves instead of polling.
  EXPECT_LE(waiter.returns.load(), 4);
}

// The advance may land before, during or after each waiter enters waitUntil. Repeating the race
// 100 times checks that neither waiter hangs in any of these orders.
TEST(ClockTest, ManualWaitNeverMissesAMoveThatRacesWithIt) {
  for (int i = 0; i < 100; ++i) {
    ManualClock clock;
    Waiter first, second;
    auto a = first.start(clock, clock.now() + 1s);
    auto b = second.start(clock, clock.now() + 1s);
    clock.advance(1s);
    ASSERT_EQ(a.wait_for(kGenerous), std::future_status::ready) << "round " << i;
    ASSERT_EQ(b.wait_for(kGenerous), std::future_status::ready) << "round " << i;
  }
}

// With TimePoint::max as the deadline, only the notification can end the wait. Setting flag under
// the mutex means the waiter either sees it before sleeping or is woken by notify_all.
TEST(ClockTest, ManualWaitReturnsWhenItsConditionIsNotified) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable condition;
  bool flag = false;
  auto done = std::async(std::launch::async, [&] {
    std::unique_lock lock(mutex);
    while (!flag) clock.waitUntil(lock, condition, TimePoint::max());
  });
  {
    std::lock_guard guard(mutex);
    flag = true;
    condition.notify_all();
  }
  EXPECT_EQ(done.wait_for(kGenerous), std::future_status::ready);
}

TEST(ClockTest, SystemWaitHonoursARealDeadline) {
  SystemClock clock;
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock lock(mutex);
  const TimePoint deadline = clock.now() + 20ms;
  while (clock.now() < deadline) clock.waitUntil(lock, condition, deadline);
  EXPECT_GE(clock.now(), deadline);
  // The deadline lies one second in the past, so this call must not block the test.
  clock.waitUntil(lock, condition, clock.now() - 1s);  // already passed: returns at once
}

// The waiter's deadline is a day away and the manual clock never moves, so only the install of a
// new clock can end its wait.
TEST(ClockTest, InstallWakesTheWaitersOfTheReplacedClock) {
  auto manual = std::make_shared<ManualClock>();
  Clock::install(manual);
  std::mutex mutex;
  std::condition_variable condition;
  auto done = std::async(std::launch::async, [&] {
    std::unique_lock lock(mutex);
    const TimePoint far = manual->now() + 24h;
    while (&Clock::current() == manual.get()) manual->waitUntil(lock, condition, far);
  });
  Clock::install(nullptr);
  EXPECT_EQ(done.wait_for(kGenerous), std::future_status::ready);
  // Retired: it no longer waits, until it is installed again.
  std::unique_lock lock(mutex);
  // This would block for a day of manual time if a retired clock still waited.
  manual->waitUntil(lock, condition, manual->now() + 24h);
}

}  // namespace
}  // namespace ltv::dispatch
