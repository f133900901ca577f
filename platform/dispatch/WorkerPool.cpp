/*
 * Jobs and delayed tasks are queued under one mutex by push and pushAfter, and workers are started
 * only as jobs outnumber idle workers, up to the capacity. Each worker loops in work(): it
 * promotes due timers, starts the front job when canStartFront allows, and otherwise sleeps on
 * wake_ until it is notified or the earliest deadline comes. running_, barrierRunning_ and
 * runningHere_ decide what may start, and jobEnded wakes workers or the idle_ waiters. shutdown
 * sets stopping_ and drops the timers; the workers drain the jobs left, then the caller joins
 * them.
 */
#include "platform/dispatch/WorkerPool.hpp"

#include <stdexcept>

namespace ltv::dispatch::detail {

namespace {
// Set by work() and runHereIfIdle for the thread they run on; isCurrent compares it with this, so
// a call made from inside a task knows it is on this pool.
thread_local const Pool* currentPool = nullptr;
}

std::shared_ptr<Pool> Pool::start(std::string label, std::size_t threads) {
  // Capacity is never 0; with 0, addWorkerIfNeeded would never start a worker and pushed tasks
  // would never run.
  return std::make_shared<Pool>(std::move(label), threads == 0 ? 1 : threads);
}

Pool::Pool(std::string label, std::size_t capacity)
    : label_(std::move(label)), where_("a task on " + label_), capacity_(capacity) {}

bool Pool::isCurrent() const { return currentPool == this; }

void Pool::push(Task task, bool barrier) {
  Lock guard(mutex_);
  // A delayed task already due is appended before the new task, so it runs first.
  promoteDue();
  jobs_.push_back({std::move(task), barrier});
  addWorkerIfNeeded();
  if (barrier) wake_.notify_all();
  else wake_.notify_one();
}

void Pool::pushAfter(Duration delay, Task task) {
  Lock guard(mutex_);
  timers_.emplace(deadlineAfter(delay), std::move(task));
  promoteDue();
  // addWorkerIfNeeded counts only jobs, so with no thread at all nobody would wait for this
  // deadline and a lone delayed task would never run.
  if (threads_.empty() && !stopping_) addWorker();  // someone waits for the deadline
  addWorkerIfNeeded();
  wake_.notify_one();  // a waiting worker looks at the new deadline
}

bool Pool::runHereIfIdle(Task& task) {
  {
    Lock guard(mutex_);
    // The isCurrent check keeps a task of this pool from counting as idle. runningHere_ then makes
    // canStartFront refuse, so workers start nothing until this task ends.
    if (stopping_ || running_ != 0 || !jobs_.empty() || isCurrent()) return false;
    ++running_;
    runningHere_ = true;
  }
  const Pool* previous = currentPool;
  currentPool = this;
  runReporting(where_, task);
  // Releases the task's captures before the pool can report itself idle.
  task = nullptr;
  currentPool = previous;
  Lock guard(mutex_);
  --running_;
  runningHere_ = false;
  jobEnded();
  return true;
}

void Pool::runSync(const Task& task, bool barrier) {
  // From a task of this pool, waiting for a worker could wait for itself (a serial queue has one),
  // so a plain task runs inline and a barrier throws.
  if (isCurrent()) {
    if (barrier)
      throw std::logic_error("ltv dispatch: a synchronous barrier on " + label_ +
                             " from a task of the same queue would wait for itself");
    task();
    return;
  }
  auto [wrapped, completion] = synchronous(task);
  push(std::move(wrapped), barrier);
  completion->wait();
}

void Pool::waitIdle() {
  if (isCurrent())
    throw std::logic_error("ltv dispatch: waiting for " + label_ +
                           " from one of its own operations would wait for itself");
  Lock lock(mutex_);
  // A due timer promoted here makes jobs_ non-empty, so a worker must be woken to run it or the
  // wait below could last until the next push.
  if (promoteDue()) wake_.notify_one();
  idle_.wait(lock.native(), [&]() LTV_REQUIRES(mutex_) { return jobs_.empty() && running_ == 0; });
}

void Pool::shutdown() {
  std::vector<std::thread> threads;
  {
    Lock guard(mutex_);
    stopping_ = true;
    timers_.clear();
    threads.swap(threads_);
    wake_.notify_all();
  }
  // A worker cannot join its own thread; detached workers keep the pool alive through the
  // shared_ptr that addWorker captures.
  const bool fromWorker = isCurrent();
  for (auto& thread : threads) {
    if (fromWorker) thread.detach();
    else thread.join();
  }
}

void Pool::addWorkerIfNeeded() {
  // Example: capacity 4, two threads, one idle, three jobs: 3 > 1, so a third worker starts.
  if (stopping_ || threads_.size() >= capacity_ || jobs_.size() <= idleWorkers_) return;
  addWorker();
}

void Pool::addWorker() {
  threads_.emplace_back([pool = shared_from_this()] { pool->work(); });
}

bool Pool::promoteDue() {
  if (timers_.empty()) return false;
  const TimePoint now = Clock::current().now();
  bool moved = false;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    jobs_.push_back({std::move(timers_.begin()->second), false});
    timers_.erase(timers_.begin());
    moved = true;
  }
  return moved;
}

bool Pool::canStartFront() const {
  if (jobs_.empty() || barrierRunning_ || runningHere_) return false;
  // A barrier starts only when nothing else runs; barrierRunning_ keeps anything from starting
  // beside it.
  return !jobs_.front().barrier || running_ == 0;
}

void Pool::runFront() {
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  ++running_;
  if (job.barrier) barrierRunning_ = true;
  // The next front job goes to another worker while this one runs its own.
  if (canStartFront()) {  // another worker can start the next one
    addWorkerIfNeeded();
    wake_.notify_one();
  }
  // The lock is let go while the task runs so that it can push to this pool without deadlocking.
  mutex_.unlock();
  runReporting(where_, job.task);
  job.task = nullptr;  // its captures go before the next job starts
  mutex_.lock();
  --running_;
  if (job.barrier) barrierRunning_ = false;
  jobEnded();
}

void Pool::jobEnded() {
  // The new front may be a barrier that can now start, or several reads may start together, hence
  // all the workers.
  if (!jobs_.empty()) wake_.notify_all();
  else if (running_ == 0) idle_.notify_all();
}

void Pool::work() {
  currentPool = this;
  Lock lock(mutex_);
  for (;;) {
    promoteDue();
    if (canStartFront()) {
      runFront();
      continue;
    }
    // While stopping, the worker still runs the jobs that are left; it exits only once the list is
    // empty.
    if (stopping_ && jobs_.empty()) break;
    ++idleWorkers_;
    if (timers_.empty()) wake_.wait(lock.native());
    else Clock::current().waitUntil(lock.native(), wake_, timers_.begin()->first);
    --idleWorkers_;
  }
  // The last worker to leave with nothing running wakes waitIdle callers.
  if (running_ == 0) idle_.notify_all();
  currentPool = nullptr;
}

}  // namespace ltv::dispatch::detail
