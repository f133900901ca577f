#pragma once

// The worker threads behind the serial, concurrent and operation queues.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Internal.hpp"
#include "platform/dispatch/Mutex.hpp"

namespace ltv::dispatch::detail {

// Its workers start when there is work for them: a queue that is never given a task runs no
// thread (a start makes many queues and uses few), and one given a task at a time runs one.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> start(std::string label, std::size_t threads);

  Pool(std::string label, std::size_t capacity);

  const std::string& label() const { return label_; }
  bool isCurrent() const;

  void push(Task task, bool barrier);
  void pushAfter(Duration delay, Task task);

  // Runs the task on the calling thread, as a task of this pool, when nothing of the pool runs or
  // waits; says whether it did. The workers start nothing meanwhile.
  bool runHereIfIdle(Task& task);

  void runSync(const Task& task, bool barrier);
  void waitIdle();

  // Lets the workers finish the queued jobs, then joins them (or lets them go on alone when
  // called from one of them).
  void shutdown();

 private:
  struct Job {
    Task task;
    bool barrier = false;
  };

  // A worker more while the jobs outnumber the idle workers, up to the capacity. Lock held.
  void addWorkerIfNeeded() LTV_REQUIRES(mutex_);
  void addWorker() LTV_REQUIRES(mutex_);
  // Moves the delayed tasks that are due to the end of the job list; says whether there were
  // any. Lock held.
  bool promoteDue() LTV_REQUIRES(mutex_);
  bool canStartFront() const LTV_REQUIRES(mutex_);
  void work();
  // Runs the front job with the lock let go meanwhile. Lock held.
  void runFront() LTV_REQUIRES(mutex_);
  // After a job: the next one goes to a worker, or the pool's waiters hear that it is idle.
  void jobEnded() LTV_REQUIRES(mutex_);

  const std::string label_;
  const std::string where_;
  const std::size_t capacity_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_ LTV_GUARDED_BY(mutex_);
  TimerMap timers_ LTV_GUARDED_BY(mutex_);
  std::size_t running_ LTV_GUARDED_BY(mutex_) = 0;
  bool runningHere_ LTV_GUARDED_BY(mutex_) = false;  // a caller runs a task of the pool on its own thread
  bool barrierRunning_ LTV_GUARDED_BY(mutex_) = false;
  bool stopping_ LTV_GUARDED_BY(mutex_) = false;
  std::size_t idleWorkers_ LTV_GUARDED_BY(mutex_) = 0;  // waiting for a job or a deadline
  std::vector<std::thread> threads_ LTV_GUARDED_BY(mutex_);
};

}  // namespace ltv::dispatch::detail
