/*
 * Tests the main run loop: the thread that drives it is the main thread, and everything it runs
 * runs on that thread. Work enters through onMainThread, sync, async, asyncAfter, RepeatingTimer
 * and MainLoopWatch for descriptors, and leaves when run, runFor or runPending serves it. stop
 * ends the loop. The fixture installs a manual clock, so timed work fires only when a test
 * advances the time and then drives the loop again. Tests on other threads call stop to hand
 * control back to the test thread.
 */
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/Queues.hpp"
#include "platform/foundation/FileDescriptor.hpp"
#include "tests/platform/dispatch/ManualClockScope.hpp"

namespace ltv::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 5s;  // only reached when a test fails
constexpr Duration kPoll = 200ms;

// The test thread drives the main loop, on a manual clock.
class MainRunLoopTest : public testing::Test {
 protected:
  MainRunLoopTest() { loop.runPending(); }  // makes the test thread the main thread
  // Drains whatever a test left queued. Members are destroyed after this body, so the manual clock
  // is still installed while it runs.
  ~MainRunLoopTest() override { loop.runPending(); }

  MainRunLoop& loop = MainRunLoop::shared();
  // Installs a manual clock for the test's life, so deadlines move only through time.advance.
  test::ManualClockScope time;
};

TEST_F(MainRunLoopTest, TheThreadDrivingTheLoopIsTheMainThread) {
  EXPECT_TRUE(loop.isMainThread());
  bool other = true;
  std::thread([&] { other = loop.isMainThread(); }).join();
  EXPECT_FALSE(other);
}

// Without the fixture, which drives the loop on the test thread itself.
TEST(MainRunLoopHandOver, AThreadThatDroveTheLoopAndEndedLeavesTheInitialThreadTheMainThread) {
  MainRunLoop& loop = MainRunLoop::shared();
  std::thread([&] { loop.runPending(); }).join();
  ASSERT_TRUE(loop.isMainThread());
  bool ranHere = false;
  onMainThread([&] { ranHere = true; });
  EXPECT_TRUE(ranHere);
}

// On the main thread both onMainThread and sync run their work inline, so 1 comes before 2 and 3
// comes last.
TEST_F(MainRunLoopTest, OnMainThreadRunsAtOnceOnTheMainThread) {
  std::vector<int> order;
  onMainThread([&] { order.push_back(1); });
  order.push_back(2);
  loop.sync([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// onMainThread called from another thread blocks until the test thread, inside run, has executed
// the work. doneWhenReturned shows that the work had finished before the call returned.
TEST_F(MainRunLoopTest, OnMainThreadFromAnotherThreadWaitsForTheMainThreadToRunIt) {
  const auto mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  bool mainInside = false;
  bool otherIsMain = true;
  bool doneWhenReturned = false;
  std::thread other([&] {
    otherIsMain = loop.isMainThread();
    bool done = false;
    onMainThread([&] {
      ranOn = std::this_thread::get_id();
      mainInside = loop.isMainThread();
      done = true;
    });
    doneWhenReturned = done;
    loop.stop();
  });
  loop.run();  // until the other thread stops it
  other.join();
  EXPECT_FALSE(otherIsMain);
  EXPECT_EQ(ranOn, mainId);
  EXPECT_TRUE(mainInside);
  EXPECT_TRUE(doneWhenReturned);
}

// The exception is thrown on the main thread but caught on the thread that called sync.
TEST_F(MainRunLoopTest, SyncFromAnotherThreadRethrowsTheTasksException) {
  std::promise<bool> threw;
  std::thread other([&] {
    try {
      loop.sync([] { throw std::runtime_error("on main"); });
      threw.set_value(false);
    } catch (const std::runtime_error&) {
      threw.set_value(true);
    }
    loop.stop();
  });
  loop.run();
  other.join();
  EXPECT_TRUE(threw.get_future().get());
}

// async never runs work inline, even on the main thread. runPending then serves the queued work
// first in, first out.
TEST_F(MainRunLoopTest, AsyncTasksRunInOrderWhenTheLoopRuns) {
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) loop.async([&, i] { order.push_back(i); });
  EXPECT_TRUE(order.empty());
  loop.runPending();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The failure goes to stderr with its message, and the next task still runs in the same
// runPending.
TEST_F(MainRunLoopTest, AThrowingTaskIsReportedAndTheLoopGoesOn) {
  bool after = false;
  testing::internal::CaptureStderr();
  loop.async([] { throw std::runtime_error("main boom"); });
  loop.async([&] { after = true; });
  loop.runPending();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  EXPECT_NE(errors.find("main boom"), std::string::npos) << errors;
}

// After 999 ms the 1 s deadline is still 1 ms away. Once it is reached the work fires once and
// never again, even after 10 s more.
TEST_F(MainRunLoopTest, AsyncAfterFiresOnceTheClockReachesTheDeadline) {
  int fired = 0;
  loop.asyncAfter(1s, [&] { ++fired; });
  loop.runPending();
  EXPECT_EQ(fired, 0);
  time.advance(999ms);
  loop.runPending();
  EXPECT_EQ(fired, 0);
  time.advance(1ms);
  loop.runPending();
  EXPECT_EQ(fired, 1);
  time.advance(10s);
  loop.runPending();
  EXPECT_EQ(fired, 1);
}

// Each 200 ms interval is crossed in two 100 ms steps. The tick comes only on the second step,
// once per interval.
TEST_F(MainRunLoopTest, RepeatingTimerFiresOncePerIntervalAdvanced) {
  int ticks = 0;
  RepeatingTimer timer(kPoll, [&] { ++ticks; });
  EXPECT_TRUE(timer.isValid());
  loop.runPending();
  EXPECT_EQ(ticks, 0);
  for (int i = 1; i <= 10; ++i) {
    time.advance(kPoll / 2);
    loop.runPending();
    ASSERT_EQ(ticks, i - 1);
    time.advance(kPoll / 2);
    loop.runPending();
    ASSERT_EQ(ticks, i);
  }
}

TEST_F(MainRunLoopTest, RepeatingTimerFiresOnceForSeveralMissedIntervalsAndKeepsItsPhase) {
  int ticks = 0;
  RepeatingTimer timer(kPoll, [&] { ++ticks; });
  time.advance(kPoll * 3 + kPoll / 2);  // 700 ms: the deadlines at 200, 400, 600 have passed
  loop.runPending();
  EXPECT_EQ(ticks, 1);
  // At 800 ms it fires again, on the grid laid from its start. Timing from the late firing at 700
  // ms would have put the next tick at 900 ms.
  time.advance(kPoll / 2);  // 800 ms
  loop.runPending();
  EXPECT_EQ(ticks, 2);
}

TEST_F(MainRunLoopTest, RepeatingTimerNeverFiresAfterInvalidate) {
  int ticks = 0;
  auto captured = std::make_shared<int>(0);
  // captured shows whether the timer still holds the tick closure: once the timer lets it go, only
  // the local owner remains.
  RepeatingTimer timer(kPoll, [&, captured] { ++ticks; });
  for (int i = 0; i < 2; ++i) {
    time.advance(kPoll);
    loop.runPending();
  }
  ASSERT_EQ(ticks, 2);
  timer.invalidate();
  EXPECT_FALSE(timer.isValid());
  EXPECT_EQ(captured.use_count(), 1);  // the tick is released
  for (int i = 0; i < 5; ++i) {
    time.advance(kPoll);
    loop.runPending();
  }
  EXPECT_EQ(ticks, 2);
}

TEST_F(MainRunLoopTest, RepeatingTimerNeverFiresAfterBeingDestroyed) {
  int ticks = 0;
  {
    RepeatingTimer timer(kPoll, [&] { ++ticks; });
    time.advance(kPoll);
    loop.runPending();
  }
  for (int i = 0; i < 5; ++i) {
    time.advance(kPoll);
    loop.runPending();
  }
  EXPECT_EQ(ticks, 1);
}

TEST_F(MainRunLoopTest, RepeatingTimerInvalidatedInsideItsTickNeverFiresAgain) {
  int ticks = 0;
  RepeatingTimer* self = nullptr;
  RepeatingTimer timer(kPoll, [&] {
    // self is set before the loop first runs, so the third tick can invalidate its own timer.
    if (++ticks == 3) self->invalidate();
  });
  self = &timer;
  for (int i = 0; i < 10; ++i) {
    time.advance(kPoll);
    loop.runPending();
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.isValid());
}

TEST_F(MainRunLoopTest, RepeatingTimerDestroyedInsideItsTickNeverFiresAgain) {
  int ticks = 0;
  std::unique_ptr<RepeatingTimer> timer;
  timer = std::make_unique<RepeatingTimer>(kPoll, [&] {
    // Destroys the timer from inside its own tick. The loop must neither fire it again nor touch
    // it afterwards.
    if (++ticks == 2) timer.reset();
  });
  for (int i = 0; i < 10; ++i) {
    time.advance(kPoll);
    loop.runPending();
  }
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(timer, nullptr);
}

// The tick announces itself, waits until the other thread starts invalidate, then lingers 20 ms.
// If invalidate returned during that time, invalidated would already be true and overlapped would
// be set.
TEST_F(MainRunLoopTest, InvalidateFromAnotherThreadWaitsForTheTickUnderWay) {
  std::promise<void> inTick;
  std::atomic<bool> invalidating{false}, invalidated{false}, overlapped{false};
  int ticks = 0;
  RepeatingTimer timer(kPoll, [&] {
    ++ticks;
    inTick.set_value();
    while (!invalidating.load()) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // invalidate is waiting meanwhile
    if (invalidated.load()) overlapped = true;
  });
  std::thread other([&] {
    inTick.get_future().wait();
    invalidating = true;
    timer.invalidate();
    invalidated = true;
  });
  time.advance(kPoll);
  loop.runPending();
  other.join();
  EXPECT_FALSE(overlapped.load());
  time.advance(kPoll);
  loop.runPending();
  EXPECT_EQ(ticks, 1);
}

// The mover advances 200 ms five times and waits for each tick before the next step. This brings
// the manual clock to start + 1 s, which is what ends runFor.
TEST_F(MainRunLoopTest, RunForReturnsOnceTheDurationPassedWhileAnotherThreadMovesTheClock) {
  std::mutex mutex;
  std::condition_variable changed;
  int ticks = 0;
  RepeatingTimer timer(kPoll, [&] {
    std::lock_guard guard(mutex);
    ++ticks;
    changed.notify_all();
  });
  const TimePoint start = time.clock().now();
  bool allTicked = true;
  std::promise<void> looping;
  loop.async([&] { looping.set_value(); });  // runs once runFor has taken the time
  std::thread mover([&] {
    looping.get_future().wait();
    for (int i = 1; i <= 5; ++i) {
      time.advance(kPoll);
      std::unique_lock lock(mutex);
      allTicked = changed.wait_for(lock, kGenerous, [&] { return ticks >= i; }) && allTicked;
    }
  });
  loop.runFor(1s);
  const TimePoint end = time.clock().now();
  mover.join();
  EXPECT_TRUE(allTicked);
  EXPECT_EQ(ticks, 5);
  EXPECT_GE(end, start + 1s);
}

// ran is checked only after runPending, so the test holds whether run served the task or returned
// before it.
TEST_F(MainRunLoopTest, StopBeforeRunMakesTheNextRunReturnAtOnce) {
  bool ran = false;
  loop.async([&] { ran = true; });
  loop.stop();
  loop.run();
  loop.runPending();
  EXPECT_TRUE(ran);
}

// The nested thread tries to drive the loop while the test thread is inside runPending. It gets
// logic_error, and the main thread stays the same.
TEST_F(MainRunLoopTest, ASecondThreadCannotDriveTheLoopWhileOneDoes) {
  bool threw = false;
  loop.async([&] {
    std::thread([&] {
      try {
        loop.runPending();
      } catch (const std::logic_error&) {
        threw = true;
      }
    }).join();
  });
  loop.runPending();
  EXPECT_TRUE(threw);
  EXPECT_TRUE(loop.isMainThread());
}

// Wraps a non-blocking eventfd: raise adds 1 to its counter, which makes it readable, and drain
// reads the counter back to zero.
struct Signal {
  FileDescriptor event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  int fd() const { return event.get(); }
  void raise() const {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(fd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  void drain() const {
    std::uint64_t count = 0;
    // The result is ignored: draining a counter that is already empty fails at once, because the
    // descriptor does not block.
    [[maybe_unused]] auto read = ::read(fd(), &count, sizeof count);
  }
};

TEST_F(MainRunLoopTest, AWatchedDescriptorIsServedOnTheThreadDrivingTheLoop) {
  Signal signal;
  std::thread::id servedOn;
  std::uint32_t served = 0;
  MainLoopWatch signalWatch([&](int fd, std::uint32_t events) {
    EXPECT_EQ(fd, signal.fd());
    servedOn = std::this_thread::get_id();
    served = events;
    // Draining makes the descriptor no longer readable, and stop ends run after this single
    // service.
    signal.drain();
    loop.stop();
  });
  ASSERT_TRUE(signalWatch.watch(signal.fd(), EPOLLIN));
  std::thread raiser([&] { signal.raise(); });
  loop.run();
  raiser.join();
  EXPECT_EQ(servedOn, std::this_thread::get_id());
  EXPECT_TRUE(served & EPOLLIN);
}

// removedWatch drops its descriptor before the loop starts. goneWatch is destroyed during the
// first alive call, just before all three descriptors are raised. The second alive call stops the
// loop, after events raised in the first call have had a sleep in which to arrive.
TEST_F(MainRunLoopTest, ADescriptorRemovedOrAWatchGoneIsNeverServedAgain) {
  Signal removed, gone, alive;
  int removedServed = 0, goneServed = 0, aliveServed = 0;
  MainLoopWatch removedWatch([&](int, std::uint32_t) { ++removedServed; });
  std::optional<MainLoopWatch> goneWatch;
  goneWatch.emplace([&](int, std::uint32_t) { ++goneServed; });
  MainLoopWatch aliveWatch([&](int, std::uint32_t) {
    alive.drain();
    if (++aliveServed == 2) return loop.stop();
    // Both raised while the loop holds this call: their events come in its next sleep at the latest.
    goneWatch.reset();
    gone.raise();
    removed.raise();
    alive.raise();
  });
  ASSERT_TRUE(removedWatch.watch(removed.fd(), EPOLLIN));
  ASSERT_TRUE(goneWatch->watch(gone.fd(), EPOLLIN));
  ASSERT_TRUE(aliveWatch.watch(alive.fd(), EPOLLIN));
  removedWatch.remove(removed.fd());
  alive.raise();
  loop.run();
  EXPECT_EQ(removedServed, 0);
  EXPECT_EQ(goneServed, 0);
}

}  // namespace
}  // namespace ltv::dispatch
