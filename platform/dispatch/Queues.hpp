#pragma once

// Dispatch queues: the main queue (run by the main run loop), serial queues, concurrent queues
// with barrier writes, an operation queue with a concurrency limit, and fire-and-forget tasks.
//
// Common rules:
// - Delays and timers are measured on Clock::current(); a delayed task or a timer is due once
//   the clock has reached its deadline (now >= deadline). A delayed task whose deadline has
//   passed when another task is handed to the same queue runs before that task.
// - An exception thrown by an asynchronous task (or a timer tick) is caught; one line goes to
//   standard error and the queue goes on. An exception thrown by a task given to sync() is
//   rethrown to the caller of sync().
// - sync() from a thread that the executor cannot serve meanwhile (two queues waiting on each
//   other) deadlocks, as with any synchronous dispatch.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.hpp"

namespace ltv::dispatch {

using Task = std::function<void()>;

// Anything tasks can be handed to.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void async(Task task) = 0;
  // Runs the task and waits for it; runs it at once when called from this executor's own thread.
  virtual void sync(Task task) = 0;
  // Runs the task once the clock has passed now + delay.
  virtual void asyncAfter(Duration delay, Task task) = 0;
};

// The main thread's loop: runs the main queue's tasks and the main run loop's timers.
//
// The main thread is the process's initial thread (the one that entered main()) until run(),
// runPending() or runFor() is called; from then on it is the thread that most recently started
// driving the loop. One thread at a time drives the loop (a second one throws
// std::logic_error); nested calls from a task on the main thread are fine.
class MainRunLoop final : public Executor {
 public:
  static MainRunLoop& shared();

  // Runs on the calling thread, which becomes the main thread, until stop() is called.
  void run();
  // Runs the queued tasks and the timers that are due (and what they queue or make due in
  // turn), then returns: tests drive the loop this way, after advancing a manual clock.
  void runPending();
  // Keeps running until the duration has passed on the clock (or stop() is called). With a
  // manual clock, another thread advances the clock meanwhile.
  void runFor(Duration duration);
  // Makes the run() or runFor() under way return; when none is, the next one returns at once.
  void stop();
  bool isMainThread() const;

  void async(Task task) override;
  void sync(Task task) override;
  void asyncAfter(Duration delay, Task task) override;

  struct State;

 private:
  friend class RepeatingTimer;
  friend class MainLoopWatch;
  MainRunLoop();
  ~MainRunLoop() override;  // never destroyed
  std::unique_ptr<State> state_;
};

// Descriptors the main run loop waits on while it sleeps, beside its tasks, so that work which
// ends on the main thread needs no hand-over from another thread. `ready(fd, events)` runs on
// the thread driving the loop, outside the loop's lock; an owner that also serves a descriptor
// from another thread (while the loop runs a task, or nobody drives it) may have served the
// event already by then.
class MainLoopWatch final {
 public:
  using Ready = std::function<void(int fd, std::uint32_t events)>;
  explicit MainLoopWatch(Ready ready);
  // No call of ready starts once it returns, and one under way on another thread has ended.
  // Its descriptors are to be removed or closed first: the loop would go on waking for one that
  // stays ready.
  ~MainLoopWatch();
  MainLoopWatch(const MainLoopWatch&) = delete;
  MainLoopWatch& operator=(const MainLoopWatch&) = delete;
  // Watches the descriptor for the epoll events given (EPOLLIN, EPOLLOUT), or changes the events
  // of one watched already; false when the descriptor cannot be watched.
  bool watch(int fd, std::uint32_t events);
  void remove(int fd);

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// The synchronous hop to the main thread: at once when already on it, otherwise a synchronous
// dispatch to the main queue (which waits until the main thread drives the loop).
void onMainThread(const Task& task);

// One worker thread, tasks one after the other in the order they were handed over.
class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string label);
  // Finishes the queued tasks (delayed tasks not yet due are dropped), then joins; when called
  // from a task of the queue itself, the worker finishes them after the destructor returned.
  ~SerialQueue() override;
  void async(Task task) override;
  // As async, but when the queue has nothing running or waiting the task runs at once on the
  // calling thread, as the queue's (isCurrent() holds inside it), which saves the hand-over to
  // the worker. The caller waits for it, so it suits a caller with nothing else to do meanwhile.
  void asyncRunningHereIfIdle(Task task);
  void sync(Task task) override;
  void asyncAfter(Duration delay, Task task) override;
  const std::string& label() const;
  bool isCurrent() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Reads run side by side; a barrier task runs alone, after the tasks before it, and the tasks
// after it start once it has finished. Tasks start in the order they were handed over.
class ConcurrentQueue final {
 public:
  explicit ConcurrentQueue(std::string label, std::size_t threads = 4);  // 0 threads means 1
  ~ConcurrentQueue();                                                    // finishes the queued tasks, then joins
  void async(Task task);
  // From a task of this queue, runs the task at once.
  void sync(Task task);
  void asyncBarrier(Task task);
  // From a task of this queue it would wait for itself: throws std::logic_error.
  void syncBarrier(Task task);
  bool isCurrent() const;  // on one of the queue's workers

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Runs at most maxConcurrentOperations tasks at once (0 means 1), starting them in the order
// they were added.
class OperationQueue final : public Executor {
 public:
  explicit OperationQueue(std::string label, std::size_t maxConcurrentOperations);
  ~OperationQueue() override;  // finishes the queued operations, then joins
  void async(Task task) override;
  void sync(Task task) override;
  void asyncAfter(Duration delay, Task task) override;
  // Waits until no operation is queued or running (delayed ones not yet due do not count).
  // From an operation of this queue it would wait for itself: throws std::logic_error.
  void waitUntilAllOperationsAreFinished();
  bool isCurrent() const;  // on one of the queue's workers

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A fire-and-forget task on a thread of its own (asynchronous work nobody waits for).
void detachTask(Task task);
// Waits until no detached task runs (ones they start included); false when the timeout passed
// first. The program's end waits here, so that none runs on into the process's teardown.
bool waitForDetachedTasks(Duration timeout);

// A repeating timer on the main run loop. Fires every interval on the clock until invalidated
// or destroyed; the first tick is due one interval after construction. Ticks keep their phase:
// when the loop comes late, past several deadlines, the timer fires once and its next deadline
// is the first one still ahead (no burst of catch-up ticks). An interval below 100 microseconds
// is taken as 100 microseconds. It may be created on any thread.
//
// After invalidate() (or the destructor) returns, the tick is never called again, and is
// released: from inside the tick, the tick under way finishes; from another thread, invalidate
// waits for a tick under way to finish (so do not call it from a thread that tick waits on).
class RepeatingTimer final {
 public:
  RepeatingTimer(Duration interval, Task tick);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  void invalidate();
  bool isValid() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ltv::dispatch
