/*
 * Tests three kinds of queue and detachTask, mostly through ordering, overlap and thread identity
 * checks that threads record as they run. SerialQueue runs one task at a time on a thread of its
 * own, while ConcurrentQueue and OperationQueue run tasks side by side up to a limit, and
 * ConcurrentQueue barriers run alone. Tests use sync or syncBarrier with empty work, or
 * waitUntilAllOperationsAreFinished, as a fence: after it, results written by earlier tasks are
 * read without a lock. Timed work uses a ManualClockScope, so it fires only when the test advances
 * the clock.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queues.hpp"
#include "tests/platform/dispatch/ManualClockScope.hpp"

namespace ltv::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 5s;  // only reached when a test fails

// Counts up; waiters wait (boundedly) for a value.
class Counter {
 public:
  // Wakes every waitFor under the lock, so a waiter cannot miss the new value.
  int increment() {
    std::lock_guard guard(mutex_);
    ++value_;
    changed_.notify_all();
    return value_;
  }
  // Returns false if the value is not reached within kGenerous. Callers count the true results to
  // prove that tasks overlapped.
  bool waitFor(int value) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return value_ >= value; });
  }
  int value() {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int value_ = 0;
};

// Yields 50 times to widen the window in which an overlap would show.
void spinBriefly() {
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
}

// ---- SerialQueue ----

TEST(SerialQueueTest, RunsTasksInTheOrderGivenOnOneThreadOfItsOwn) {
  SerialQueue queue("test.serial");
  EXPECT_EQ(queue.label(), "test.serial");
  EXPECT_FALSE(queue.isCurrent());
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  bool alwaysCurrent = true;
  for (int i = 0; i < 2000; ++i)
    queue.async([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      alwaysCurrent = alwaysCurrent && queue.isCurrent();
    });
  // A serial queue runs this after all 2000 tasks, so the vectors are complete and safe to read on
  // this thread.
  queue.sync([] {});
  ASSERT_EQ(order.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[i], i);
  for (const auto& id : threads) ASSERT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_TRUE(alwaysCurrent);
}

// An idle queue runs the task on the caller's thread, as its own; a busy one queues it behind
// what runs and waits, and nothing of the queue overlaps it.
TEST(SerialQueueTest, AsyncRunningHereIfIdleKeepsTheQueueSerial) {
  SerialQueue queue("test.here");
  std::thread::id ranOn;
  bool wasCurrent = false;
  queue.asyncRunningHereIfIdle([&] {
    ranOn = std::this_thread::get_id();
    wasCurrent = queue.isCurrent();
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(wasCurrent);
  EXPECT_FALSE(queue.isCurrent());

  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto task = [&](int n) {
    return [&, n] {
      overlapped = overlapped || running.fetch_add(1) != 0;
      if (n == 0) released.wait_for(kGenerous);
      order.push_back(n);
      running.fetch_sub(1);
    };
  };
  std::thread caller([&] { queue.asyncRunningHereIfIdle(task(0)); });  // runs on that thread, held
  while (running.load() == 0) spinBriefly();
  queue.asyncRunningHereIfIdle(task(1));  // busy: queued, the caller goes on
  queue.async(task(2));
  release.set_value();
  caller.join();
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(overlapped);
}

// A plug-in's queue may be destroyed once its last call has answered, while that call, run on the
// reader's thread, still releases what it holds.
TEST(SerialQueueTest, AQueueDestroyedWhileATaskRunsOnTheCallersThreadLetsThatTaskEnd) {
  auto queue = std::make_unique<SerialQueue>("test.here.gone");
  std::promise<void> ran;
  std::promise<void> destroyed;
  struct ReleasedOnceTheQueueIsGone {
    std::shared_future<void> destroyed;
    ~ReleasedOnceTheQueueIsGone() {
      if (destroyed.valid()) destroyed.wait_for(kGenerous);
    }
  };
  std::thread caller([&, target = queue.get()] {
    // held's destructor blocks until destroyed is set. This keeps the caller's thread inside the
    // release of the task's captures until after queue.reset, and the test must end without a hang
    // or crash.
    target->asyncRunningHereIfIdle([&ran, held = std::make_shared<ReleasedOnceTheQueueIsGone>(
                                              destroyed.get_future().share())] { ran.set_value(); });
  });
  ran.get_future().wait();
  queue.reset();
  destroyed.set_value();
  caller.join();
}

TEST(SerialQueueTest, SyncOnItsOwnQueueRunsAtOnce) {
  SerialQueue queue("test.serial.inline");
  std::vector<int> order;
  // Order 1, 2, 3 shows that the inner sync ran inline. The same holds for sync from an async
  // task, which adds 4.
  queue.sync([&] {
    order.push_back(1);
    queue.sync([&] { order.push_back(2); });  // would deadlock if it were queued
    order.push_back(3);
  });
  std::promise<void> done;
  queue.async([&] {
    queue.sync([&] { order.push_back(4); });
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueueTest, AThrowingTaskIsReportedAndTheQueueGoesOn) {
  SerialQueue queue("test.serial.throwing");
  testing::internal::CaptureStderr();
  queue.async([] { throw std::runtime_error("boom"); });
  bool ran = false;
  queue.sync([&] { ran = true; });
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_NE(errors.find("test.serial.throwing"), std::string::npos) << errors;
  EXPECT_NE(errors.find("boom"), std::string::npos) << errors;
  // Exactly one line on stderr, which names both the queue's label and the message.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;

  // sync hands the exception to its caller instead.
  EXPECT_THROW(queue.sync([] { throw std::invalid_argument("to the caller"); }), std::invalid_argument);
  // The queue still serves work after the exception sync passed to its caller.
  queue.sync([&] { ran = false; });
  EXPECT_FALSE(ran);
}

TEST(SerialQueueTest, DestructorFinishesTheQueuedTasks) {
  std::atomic<int> count{0};
  {
    SerialQueue queue("test.serial.drain");
    for (int i = 0; i < 500; ++i) queue.async([&] { ++count; });
  }
  EXPECT_EQ(count.load(), 500);
}

TEST(SerialQueueTest, MayBeDestroyedFromOneOfItsOwnTasks) {
  // holder is shared so that the task's copy keeps the unique_ptr alive while that task resets it.
  auto holder = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("test.serial.self"));
  SerialQueue& queue = **holder;
  std::promise<void> gate, after;
  auto open = gate.get_future().share();
  queue.async([holder, open] {
    open.wait();
    holder->reset();  // returns at once instead of joining its own thread
  });
  queue.async([&] { after.set_value(); });  // queued before the destructor: still runs
  // The gate opens only after the second task is queued, so the destructor runs with work still
  // pending.
  gate.set_value();
  EXPECT_EQ(after.get_future().wait_for(kGenerous), std::future_status::ready);
}

TEST(SerialQueueTest, AsyncAfterWaitsForTheManualClock) {
  test::ManualClockScope time;
  SerialQueue queue("test.serial.after");
  std::vector<int> fired;
  queue.asyncAfter(5s, [&] { fired.push_back(5); });
  queue.asyncAfter(2s, [&] { fired.push_back(2); });
  queue.sync([] {});
  EXPECT_TRUE(fired.empty());

  time.advance(2s);
  queue.sync([] {});  // a task handed over after the deadline runs after the due task
  EXPECT_EQ(fired, (std::vector<int>{2}));

  time.advance(2999ms);
  queue.sync([] {});
  // The 5 s task is due at 5 s, and after 2 s plus 2999 ms it is still 1 ms away.
  EXPECT_EQ(fired, (std::vector<int>{2}));

  time.advance(1ms);
  queue.sync([] {});
  EXPECT_EQ(fired, (std::vector<int>{2, 5}));
}

TEST(SerialQueueTest, AsyncAfterFiresWhenTheClockMovesWithoutAnyOtherTask) {
  test::ManualClockScope time;
  SerialQueue queue("test.serial.after.wake");
  std::promise<std::thread::id> fired;
  queue.asyncAfter(1s, [&] { fired.set_value(std::this_thread::get_id()); });
  auto future = fired.get_future();
  EXPECT_NE(future.wait_for(20ms), std::future_status::ready);
  time.advance(1s);
  ASSERT_EQ(future.wait_for(kGenerous), std::future_status::ready);
  // Nothing but the clock's move starts it, and it runs on the queue's thread, not the test's.
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

// ---- The workers of every queue ----

std::set<pid_t> threadsOfTheProcess() {
  // Lists the thread ids of this process, one entry per thread under /proc/self/task on Linux.
  std::set<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    threads.insert(std::stoi(entry.path().filename().string()));
  return threads;
}

// A program makes many queues and gives work to few of them, so a queue's workers start with its
// work.
TEST(QueueWorkersTest, AQueueStartsNoThreadBeforeItsFirstTask) {
  const auto before = threadsOfTheProcess();
  SerialQueue serial("test.workers.serial");
  ConcurrentQueue concurrent("test.workers.concurrent", 4);
  OperationQueue operations("test.workers.operations", 5);
  const auto made = threadsOfTheProcess();
  // No thread appeared while the queues were made, so every id in made was already in before.
  EXPECT_TRUE(std::includes(before.begin(), before.end(), made.begin(), made.end()));

  pid_t ranOn = 0;
  serial.sync([&] { ranOn = ::gettid(); });
  EXPECT_FALSE(before.contains(ranOn));
  EXPECT_NE(ranOn, ::gettid());
  int ran = 0;
  concurrent.sync([&] { ++ran; });
  operations.sync([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

// ---- ConcurrentQueue ----

TEST(ConcurrentQueueTest, TasksRunSideBySide) {
  ConcurrentQueue queue("test.concurrent", 4);
  Counter started;
  std::atomic<int> allMet{0};
  for (int i = 0; i < 4; ++i)
    queue.async([&] {
      started.increment();
      // Each of the four waits until all four have started, which can only succeed if all four run
      // at the same time.
      if (started.waitFor(4)) ++allMet;  // only when the four run at the same time
    });
  queue.syncBarrier([] {});
  EXPECT_EQ(allMet.load(), 4);
}

TEST(ConcurrentQueueTest, ABarrierRunsAloneAfterTheTasksBeforeItAndBeforeTheTasksAfterIt) {
  ConcurrentQueue queue("test.concurrent.barrier", 4);
  constexpr int kRounds = 30;
  constexpr int kReaders = 8;
  std::atomic<int> active{0};
  std::atomic<bool> barrierActive{false};
  std::atomic<int> started{0}, finished{0}, barriersDone{0};
  std::atomic<int> violations{0};
  for (int round = 0; round < kRounds; ++round) {
    for (int r = 0; r < kReaders; ++r)
      queue.async([&, round] {
        ++started;
        ++active;
        // A reader must see no barrier running and exactly round barriers done. With 8 readers,
        // the barrier of round 2 expects 8 × 3 = 24 started and finished.
        if (barrierActive.load() || barriersDone.load() != round) ++violations;
        spinBriefly();
        if (barrierActive.load()) ++violations;
        --active;
        ++finished;
      });
    queue.asyncBarrier([&, round] {
      if (active.load() != 0 || barrierActive.exchange(true)) ++violations;
      const int before = kReaders * (round + 1);
      if (finished.load() != before || started.load() != before) ++violations;
      spinBriefly();
      if (active.load() != 0 || started.load() != before) ++violations;
      barrierActive.store(false);
      ++barriersDone;
    });
  }
  queue.syncBarrier([] {});
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(barriersDone.load(), kRounds);
  EXPECT_EQ(finished.load(), kRounds * kReaders);
}

TEST(ConcurrentQueueTest, SyncReadsWaitForAnEarlierBarrier) {
  ConcurrentQueue queue("test.concurrent.read", 3);
  // Each sync is queued after its barrier, and a barrier runs alone, so the write finishes before
  // the read starts.
  int value = 0;  // written by barriers only, read by sync: no lock needed
  for (int i = 1; i <= 50; ++i) {
    queue.asyncBarrier([&, i] { value = i; });
    int seen = 0;
    queue.sync([&] { seen = value; });
    ASSERT_EQ(seen, i);
  }
}

TEST(ConcurrentQueueTest, SyncFromItsOwnTaskRunsAtOnceAndASyncBarrierThrows) {
  ConcurrentQueue queue("test.concurrent.inline", 2);
  bool inner = false;
  bool threw = false;
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    queue.sync([&] { inner = true; });
    try {
      // A barrier has to wait for the running task, which is its own caller, so it throws
      // logic_error instead.
      queue.syncBarrier([] {});
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  EXPECT_TRUE(inner);
  EXPECT_TRUE(threw);
  EXPECT_FALSE(queue.isCurrent());
}

// ---- OperationQueue ----

TEST(OperationQueueTest, NeverRunsMoreThanTheLimitAtOnce) {
  constexpr int kLimit = 5;
  OperationQueue queue("test.operations", kLimit);
  Counter started;
  std::atomic<int> running{0}, most{0}, done{0}, metLimit{0};
  for (int i = 0; i < 60; ++i)
    queue.async([&, i] {
      const int now = ++running;
      int seen = most.load();
      // Raises most to now unless it is already higher. On failure, compare_exchange_weak reloads
      // seen, and the loop retries.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      started.increment();
      if (i < kLimit) {
        // Only the first five wait for the limit to be reached. The rest spin briefly, so they
        // never block a slot.
        if (started.waitFor(kLimit)) ++metLimit;  // the first five do run together
      } else {
        spinBriefly();
      }
      --running;
      ++done;
    });
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(done.load(), 60);
  EXPECT_EQ(metLimit.load(), kLimit);
  EXPECT_EQ(most.load(), kLimit);
}

TEST(OperationQueueTest, StartsOperationsInTheOrderTheyWereAdded) {
  // A limit of 1 runs operations one at a time, so the start order becomes the completion order.
  OperationQueue queue("test.operations.order", 1);
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) queue.async([&, i] { order.push_back(i); });
  queue.waitUntilAllOperationsAreFinished();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
}

TEST(OperationQueueTest, WaitingFromOneOfItsOwnOperationsThrows) {
  OperationQueue queue("test.operations.self", 2);
  bool threw = false;
  queue.sync([&] {
    try {
      // Waiting for all operations from inside one would include waiting for itself, so it throws
      // logic_error.
      queue.waitUntilAllOperationsAreFinished();
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  EXPECT_TRUE(threw);
}

TEST(OperationQueueTest, AsyncAfterUsesTheClock) {
  test::ManualClockScope time;
  OperationQueue queue("test.operations.after", 5);
  std::atomic<bool> fired{false};
  queue.asyncAfter(200ms, [&] { fired = true; });
  queue.waitUntilAllOperationsAreFinished();  // not due: not waited for
  EXPECT_FALSE(fired.load());
  time.advance(200ms);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(fired.load());
}

// ---- detachTask ----

TEST(DetachTaskTest, RunsOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran;
  auto future = ran.get_future();
  detachTask([&] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(future.wait_for(kGenerous), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(DetachTaskTest, WaitingForThemLastsUntilTheLastOneAndWhatItStartedEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> innerDone = false;
  // The outer task starts another detached task only after the release. The wait must cover that
  // one as well.
  detachTask([released, &innerDone] {
    released.wait();
    detachTask([released, &innerDone] { innerDone = true; });
  });
  // Within 20 ms the outer task is still held, so the wait reports false.
  EXPECT_FALSE(waitForDetachedTasks(std::chrono::milliseconds(20)));
  release.set_value();
  EXPECT_TRUE(waitForDetachedTasks(kGenerous));
  EXPECT_TRUE(innerDone.load());
}

// What a task leaves in thread-local storage (a store connection) is closed as its thread ends.
TEST(DetachTaskTest, WaitingForThemLastsUntilTheirThreadLocalObjectsAreGone) {
  // Static, because the captureless task and the local struct cannot capture a local.
  static std::atomic<bool> closed = false;
  struct SlowToClose {
    ~SlowToClose() {
      std::this_thread::sleep_for(100ms);  // widens the window the program's end would run into
      closed = true;
    }
  };
  detachTask([] {
    // Built on the detached thread and destroyed as that thread exits, after the task body
    // returns.
    thread_local SlowToClose connection;
    (void)connection;
  });
  EXPECT_TRUE(waitForDetachedTasks(kGenerous));
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace ltv::dispatch
