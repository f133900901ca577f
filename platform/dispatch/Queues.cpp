#include "platform/dispatch/Queues.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/dispatch/Internal.hpp"
#include "platform/foundation/FileDescriptor.hpp"

namespace ltv::dispatch {
namespace detail {

void reportException(std::string_view where, std::exception_ptr error) noexcept {
  std::string line = "ltv dispatch: ";
  try {
    line.append(where);
    line += " threw ";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      line += "an exception: ";
      line += e.what();
    } catch (...) {
      line += "a non-standard exception";
    }
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
  } catch (...) {
    line = "ltv dispatch: a task threw an exception\n";
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

namespace {

// A number per thread, never reused (thread ids are, once a thread is gone).
std::uint64_t threadIdentity() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t identity = next.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

bool isInitialThread() { return ::gettid() == ::getpid(); }

// Tasks waiting for their deadline, in deadline order (equal deadlines in the order added).
using TimerMap = std::multimap<TimePoint, Task>;

TimePoint deadlineAfter(Duration delay) {
  const TimePoint now = Clock::current().now();
  const auto step = std::chrono::duration_cast<TimePoint::duration>(delay);
  if (step > TimePoint::max() - now) return TimePoint::max();
  return now + step;
}

// What a synchronous dispatch waits for. Shared by the caller and the task, so neither outlives
// the other's use of it.
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr error;

  void finish(std::exception_ptr e) {
    std::lock_guard guard(mutex);
    error = std::move(e);
    finished = true;
    done.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    if (error) std::rethrow_exception(error);
  }
};

// Wraps a task for a synchronous dispatch: the caller waits on the returned completion.
std::pair<Task, std::shared_ptr<Completion>> synchronous(const Task& task) {
  auto completion = std::make_shared<Completion>();
  Task wrapped = [&task, completion] {
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    completion->finish(std::move(error));
  };
  return {std::move(wrapped), completion};
}

}  // namespace

// ---- Pool: the worker threads behind serial, concurrent and operation queues ----

class Pool;
thread_local const Pool* currentPool = nullptr;

// Its workers start when there is work for them: a queue that is never given a task runs no
// thread (a start makes many queues and uses few), and one given a task at a time runs one.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> start(std::string label, std::size_t threads) {
    return std::make_shared<Pool>(std::move(label), threads == 0 ? 1 : threads);
  }

  Pool(std::string label, std::size_t capacity)
      : label_(std::move(label)), where_("a task on " + label_), capacity_(capacity) {}

  const std::string& label() const { return label_; }
  bool isCurrent() const { return currentPool == this; }

  void push(Task task, bool barrier) {
    std::lock_guard guard(mutex_);
    promoteDue();
    jobs_.push_back({std::move(task), barrier});
    addWorkerIfNeeded();
    if (barrier)
      wake_.notify_all();
    else
      wake_.notify_one();
  }

  void pushAfter(Duration delay, Task task) {
    std::lock_guard guard(mutex_);
    timers_.emplace(deadlineAfter(delay), std::move(task));
    promoteDue();
    if (threads_.empty() && !stopping_) addWorker();  // someone waits for the deadline
    addWorkerIfNeeded();
    wake_.notify_one();  // a waiting worker looks at the new deadline
  }

  // Runs the task on the calling thread, as a task of this pool, when nothing of the pool runs or
  // waits; says whether it did. The workers start nothing meanwhile.
  bool runHereIfIdle(Task& task) {
    {
      std::lock_guard guard(mutex_);
      if (stopping_ || running_ != 0 || !jobs_.empty() || isCurrent()) return false;
      ++running_;
      runningHere_ = true;
    }
    const Pool* previous = currentPool;
    currentPool = this;
    runReporting(where_, task);
    task = nullptr;
    currentPool = previous;
    std::lock_guard guard(mutex_);
    --running_;
    runningHere_ = false;
    if (!jobs_.empty())
      wake_.notify_all();
    else if (running_ == 0)
      idle_.notify_all();
    return true;
  }

  void runSync(const Task& task, bool barrier) {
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

  void waitIdle() {
    if (isCurrent())
      throw std::logic_error("ltv dispatch: waiting for " + label_ +
                             " from one of its own operations would wait for itself");
    std::unique_lock lock(mutex_);
    if (promoteDue()) wake_.notify_one();
    idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
  }

  // Lets the workers finish the queued jobs, then joins them (or lets them go on alone when
  // called from one of them).
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      timers_.clear();
      threads.swap(threads_);
      wake_.notify_all();
    }
    const bool fromWorker = isCurrent();
    for (auto& thread : threads) {
      if (fromWorker)
        thread.detach();
      else
        thread.join();
    }
  }

 private:
  struct Job {
    Task task;
    bool barrier = false;
  };

  // A worker more while the jobs outnumber the idle workers, up to the capacity. Lock held.
  void addWorkerIfNeeded() {
    if (stopping_ || threads_.size() >= capacity_ || jobs_.size() <= idleWorkers_) return;
    addWorker();
  }

  void addWorker() { threads_.emplace_back([pool = shared_from_this()] { pool->work(); }); }

  // Moves the delayed tasks that are due to the end of the job list; says whether there were
  // any. Lock held.
  bool promoteDue() {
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

  bool canStartFront() const {
    if (jobs_.empty() || barrierRunning_ || runningHere_) return false;
    return !jobs_.front().barrier || running_ == 0;
  }

  void work() {
    currentPool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      promoteDue();
      if (canStartFront()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        if (job.barrier) barrierRunning_ = true;
        if (canStartFront()) {  // another worker can start the next one
          addWorkerIfNeeded();
          wake_.notify_one();
        }
        lock.unlock();
        runReporting(where_, job.task);
        job.task = nullptr;  // its captures go before the next job starts
        lock.lock();
        --running_;
        if (job.barrier) barrierRunning_ = false;
        if (!jobs_.empty())
          wake_.notify_all();
        else if (running_ == 0)
          idle_.notify_all();
        continue;
      }
      if (stopping_ && jobs_.empty()) break;
      ++idleWorkers_;
      if (timers_.empty())
        wake_.wait(lock);
      else
        Clock::current().waitUntil(lock, wake_, timers_.begin()->first);
      --idleWorkers_;
    }
    if (running_ == 0) idle_.notify_all();
    currentPool = nullptr;
  }

  const std::string label_;
  const std::string where_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  TimerMap timers_;
  std::size_t running_ = 0;
  bool runningHere_ = false;  // a caller runs a task of the pool on its own thread
  bool barrierRunning_ = false;
  bool stopping_ = false;
  std::size_t idleWorkers_ = 0;  // waiting for a job or a deadline
  std::vector<std::thread> threads_;
};

}  // namespace detail

// ---- MainRunLoop ----

struct MainLoopWatch::Entry {
  explicit Entry(std::uint32_t i, Ready r) : id(i), ready(std::move(r)) {}
  const std::uint32_t id;
  const Ready ready;
  std::mutex calling;  // held while ready runs
  std::atomic<std::uint64_t> callingThread{0};
  std::atomic<bool> open{true};

  void deliver(int fd, std::uint32_t events) {
    std::lock_guard guard(calling);
    if (!open.load()) return;
    callingThread.store(detail::threadIdentity());
    detail::runReporting("a descriptor's handler on the main run loop", [&] { ready(fd, events); });
    callingThread.store(0);
  }
};

// The loop sleeps in epoll, on an event for wake-ups and on the descriptors of its watches.
struct MainRunLoop::State final : Sleeper {
  std::mutex mutex;
  std::deque<Task> tasks;
  detail::TimerMap timers;
  bool stopRequested = false;
  std::uint64_t driver = 0;  // the thread driving the loop now, 0 when none
  int depth = 0;             // nested drives on that thread
  std::atomic<std::uint64_t> mainThread{0};  // 0: the process's initial thread
  bool asleep = false;    // the driver sleeps, or is about to; guarded by mutex
  bool wakeSent = false;  // since it went to sleep; guarded by mutex
  std::vector<std::shared_ptr<MainLoopWatch::Entry>> watches;  // guarded by mutex
  std::uint32_t lastWatchId = 0;                               // guarded by mutex
  // The driver's own: what its last sleep found ready, as (watch id << 32 | fd, events).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> arrived;
  FileDescriptor poller{::epoll_create1(EPOLL_CLOEXEC)};
  FileDescriptor wakeEvent{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  State() {
    if (!poller || !wakeEvent) throw std::runtime_error("ltv dispatch: could not make the main run loop's poller");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // watch ids start at 1
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, wakeEvent.get(), &event) != 0)
      throw std::runtime_error("ltv dispatch: could not watch the main run loop's wake-up event");
  }

  // Lock held. Whether the caller, once it let the lock go, must wake the driver: only a
  // sleeping driver needs it, and one wake-up serves every change until it has woken.
  [[nodiscard]] bool needsWake() {
    if (!asleep || wakeSent) return false;
    wakeSent = true;
    return true;
  }

  void wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeEvent.get(), &one, sizeof one);
  }

  void sleep(std::optional<Duration> timeout) override {
    std::array<epoll_event, 32> events;
    timespec limit{};
    if (timeout) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
      limit.tv_sec = seconds.count();
      limit.tv_nsec = (*timeout - seconds).count();
    }
    int count = ::epoll_pwait2(poller.get(), events.data(), static_cast<int>(events.size()),
                               timeout ? &limit : nullptr, nullptr);
    if (count < 0 && errno == ENOSYS) {  // before Linux 5.11: milliseconds, rounded up
      const int ms = timeout ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*timeout).count()) : -1;
      count = ::epoll_wait(poller.get(), events.data(), static_cast<int>(events.size()), ms);
    }
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 != 0) {
        arrived.emplace_back(std::uint64_t{events[i].data.u64}, std::uint32_t{events[i].events});
        continue;
      }
      std::uint64_t wakeUps = 0;
      [[maybe_unused]] auto read = ::read(wakeEvent.get(), &wakeUps, sizeof wakeUps);
    }
  }

  // Lock held; lets it go while the handlers run.
  void deliverArrived(std::unique_lock<std::mutex>& lock) {
    if (arrived.empty()) return;
    std::vector<std::tuple<std::shared_ptr<MainLoopWatch::Entry>, int, std::uint32_t>> ready;
    for (const auto& [key, events] : arrived) {
      const auto id = static_cast<std::uint32_t>(key >> 32);
      auto watch = std::ranges::find_if(watches, [id](const auto& w) { return w->id == id; });
      if (watch != watches.end()) ready.emplace_back(*watch, static_cast<int>(key & 0xffffffffu), events);
    }
    arrived.clear();
    if (ready.empty()) return;
    lock.unlock();
    for (auto& [watch, fd, events] : ready) watch->deliver(fd, events);
    ready.clear();
    lock.lock();
  }

  void promoteDue(TimePoint now) {
    while (!timers.empty() && timers.begin()->first <= now) {
      tasks.push_back(std::move(timers.begin()->second));
      timers.erase(timers.begin());
    }
  }

  void addTimer(TimePoint deadline, Task task) {
    std::unique_lock lock(mutex);
    timers.emplace(deadline, std::move(task));
    promoteDue(Clock::current().now());
    const bool wakeDriver = needsWake();
    lock.unlock();
    if (wakeDriver) wake();
  }

  enum class Mode { pending, forever, until };
  void drive(Mode mode, TimePoint end);
};

void MainRunLoop::State::drive(Mode mode, TimePoint end) {
  const std::uint64_t self = detail::threadIdentity();
  std::unique_lock lock(mutex);
  if (driver != 0 && driver != self)
    throw std::logic_error("ltv dispatch: the main run loop is driven by another thread");
  driver = self;
  ++depth;
  mainThread.store(self, std::memory_order_release);
  // A thread that has ended can never run the main queue again: the initial thread takes over.
  struct ForgetAtExit {
    std::atomic<std::uint64_t>& main;
    std::uint64_t self;
    ~ForgetAtExit() { main.compare_exchange_strong(self, 0, std::memory_order_acq_rel); }
  };
  thread_local ForgetAtExit forget{mainThread, self};
  struct Leave {
    State& state;
    ~Leave() {
      if (--state.depth == 0) state.driver = 0;
    }
  } leave{*this};  // runs with the lock held (declared after it)

  for (;;) {
    if (mode != Mode::pending && stopRequested) {
      stopRequested = false;
      return;
    }
    Clock& clock = Clock::current();
    const TimePoint now = clock.now();
    promoteDue(now);
    if (!tasks.empty()) {
      Task task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      detail::runReporting("a task on the main run loop", task);
      task = nullptr;
      lock.lock();
      continue;
    }
    if (mode == Mode::pending) return;
    if (mode == Mode::until && now >= end) return;
    TimePoint deadline = mode == Mode::until ? end : TimePoint::max();
    if (!timers.empty() && timers.begin()->first < deadline) deadline = timers.begin()->first;
    asleep = true;
    clock.waitUntil(lock, static_cast<Sleeper&>(*this), deadline);
    asleep = false;
    wakeSent = false;
    deliverArrived(lock);
  }
}

MainLoopWatch::MainLoopWatch(Ready ready) {
  auto& state = *MainRunLoop::shared().state_;
  std::lock_guard guard(state.mutex);
  entry_ = std::make_shared<Entry>(++state.lastWatchId, std::move(ready));
  state.watches.push_back(entry_);
}

MainLoopWatch::~MainLoopWatch() {
  auto& state = *MainRunLoop::shared().state_;
  {
    std::lock_guard guard(state.mutex);
    entry_->open.store(false);
    std::erase(state.watches, entry_);
  }
  if (entry_->callingThread.load() == detail::threadIdentity()) return;  // from inside ready
  std::lock_guard waitForTheCallUnderWay(entry_->calling);
}

bool MainLoopWatch::watch(int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = (std::uint64_t{entry_->id} << 32) | static_cast<std::uint32_t>(fd);
  const int poller = MainRunLoop::shared().state_->poller.get();
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) == 0) return true;
  return errno == EEXIST && ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event) == 0;
}

void MainLoopWatch::remove(int fd) {
  ::epoll_ctl(MainRunLoop::shared().state_->poller.get(), EPOLL_CTL_DEL, fd, nullptr);
}

MainRunLoop::MainRunLoop() : state_(std::make_unique<State>()) {}
MainRunLoop::~MainRunLoop() = default;

MainRunLoop& MainRunLoop::shared() {
  // Never destroyed: detached threads may still post to it while the process exits.
  static MainRunLoop* loop = new MainRunLoop;
  return *loop;
}

void MainRunLoop::run() { state_->drive(State::Mode::forever, TimePoint::max()); }

void MainRunLoop::runPending() { state_->drive(State::Mode::pending, TimePoint::max()); }

void MainRunLoop::runFor(Duration duration) {
  state_->drive(State::Mode::until, detail::deadlineAfter(duration));
}

void MainRunLoop::stop() {
  std::unique_lock lock(state_->mutex);
  state_->stopRequested = true;
  const bool wakeDriver = state_->needsWake();
  lock.unlock();
  if (wakeDriver) state_->wake();
}

bool MainRunLoop::isMainThread() const {
  const std::uint64_t main = state_->mainThread.load(std::memory_order_acquire);
  if (main == 0) return detail::isInitialThread();
  return main == detail::threadIdentity();
}

void MainRunLoop::async(Task task) {
  std::unique_lock lock(state_->mutex);
  if (!state_->timers.empty()) state_->promoteDue(Clock::current().now());
  state_->tasks.push_back(std::move(task));
  const bool wakeDriver = state_->needsWake();
  lock.unlock();
  if (wakeDriver) state_->wake();
}

void MainRunLoop::sync(Task task) {
  if (isMainThread()) {
    task();
    return;
  }
  auto [wrapped, completion] = detail::synchronous(task);
  async(std::move(wrapped));
  completion->wait();
}

void MainRunLoop::asyncAfter(Duration delay, Task task) {
  state_->addTimer(detail::deadlineAfter(delay), std::move(task));
}

void onMainThread(const Task& task) { MainRunLoop::shared().sync(task); }

// ---- SerialQueue ----

struct SerialQueue::State {
  std::shared_ptr<detail::Pool> pool;
};

SerialQueue::SerialQueue(std::string label)
    : state_(std::make_unique<State>(State{detail::Pool::start(std::move(label), 1)})) {}
SerialQueue::~SerialQueue() { state_->pool->shutdown(); }
void SerialQueue::async(Task task) { state_->pool->push(std::move(task), false); }
void SerialQueue::asyncRunningHereIfIdle(Task task) {
  // The queue may be destroyed while the task ends here: the pool stays until the caller leaves it.
  const auto pool = state_->pool;
  if (!pool->runHereIfIdle(task)) pool->push(std::move(task), false);
}
void SerialQueue::sync(Task task) { state_->pool->runSync(task, false); }
void SerialQueue::asyncAfter(Duration delay, Task task) {
  state_->pool->pushAfter(delay, std::move(task));
}
const std::string& SerialQueue::label() const { return state_->pool->label(); }
bool SerialQueue::isCurrent() const { return state_->pool->isCurrent(); }

// ---- ConcurrentQueue ----

struct ConcurrentQueue::State {
  std::shared_ptr<detail::Pool> pool;
};

ConcurrentQueue::ConcurrentQueue(std::string label, std::size_t threads)
    : state_(std::make_unique<State>(State{detail::Pool::start(std::move(label), threads)})) {}
ConcurrentQueue::~ConcurrentQueue() { state_->pool->shutdown(); }
void ConcurrentQueue::async(Task task) { state_->pool->push(std::move(task), false); }
void ConcurrentQueue::sync(Task task) { state_->pool->runSync(task, false); }
void ConcurrentQueue::asyncBarrier(Task task) { state_->pool->push(std::move(task), true); }
void ConcurrentQueue::syncBarrier(Task task) { state_->pool->runSync(task, true); }
bool ConcurrentQueue::isCurrent() const { return state_->pool->isCurrent(); }

// ---- OperationQueue ----

struct OperationQueue::State {
  std::shared_ptr<detail::Pool> pool;
};

OperationQueue::OperationQueue(std::string label, std::size_t maxConcurrentOperations)
    : state_(std::make_unique<State>(
          State{detail::Pool::start(std::move(label), maxConcurrentOperations)})) {}
OperationQueue::~OperationQueue() { state_->pool->shutdown(); }
void OperationQueue::async(Task task) { state_->pool->push(std::move(task), false); }
void OperationQueue::sync(Task task) { state_->pool->runSync(task, false); }
void OperationQueue::asyncAfter(Duration delay, Task task) {
  state_->pool->pushAfter(delay, std::move(task));
}
void OperationQueue::waitUntilAllOperationsAreFinished() { state_->pool->waitIdle(); }
bool OperationQueue::isCurrent() const { return state_->pool->isCurrent(); }

// ---- detachTask ----

namespace {

struct DetachedTasks {
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
  std::map<std::thread::id, std::thread> threads;  // not joined yet
  std::vector<std::thread::id> ended;              // past their thread-local objects' end
};

DetachedTasks& detachedTasks() {
  static DetachedTasks* tasks = new DetachedTasks;  // tasks may still finish during the process's end
  return *tasks;
}

// The thread's first thread-local object, so its last to go: a task counts as running until what
// it left in thread-local storage (a store connection, say) is closed, which would otherwise run
// on into the process's teardown.
struct EndOfDetachedThread {
  ~EndOfDetachedThread() {
    auto& tasks = detachedTasks();
    std::lock_guard lock(tasks.mutex);
    tasks.ended.push_back(std::this_thread::get_id());
    if (--tasks.running == 0) tasks.finished.notify_all();
  }
};

// Joins the threads that have ended, outside the lock; each is past its own code already.
void joinEnded(DetachedTasks& tasks, std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ended;
  for (const auto& id : tasks.ended) {
    auto node = tasks.threads.extract(id);
    if (!node.empty()) ended.push_back(std::move(node.mapped()));
  }
  tasks.ended.clear();
  lock.unlock();
  for (auto& thread : ended) thread.join();
  lock.lock();
}

}  // namespace

void detachTask(Task task) {
  auto& tasks = detachedTasks();
  std::unique_lock lock(tasks.mutex);
  joinEnded(tasks, lock);
  ++tasks.running;
  // Under the lock: the thread's end waits for its handle to be kept.
  std::thread thread([task = std::move(task)]() mutable {
    thread_local EndOfDetachedThread end;
    (void)end;
    detail::runReporting("a detached task", task);
    task = nullptr;
  });
  const auto id = thread.get_id();
  tasks.threads.emplace(id, std::move(thread));
}

bool waitForDetachedTasks(Duration timeout) {
  auto& tasks = detachedTasks();
  std::unique_lock lock(tasks.mutex);
  if (!tasks.finished.wait_for(lock, timeout, [&] { return tasks.running == 0; })) return false;
  joinEnded(tasks, lock);
  return true;
}

// ---- RepeatingTimer ----

struct RepeatingTimer::State {
  Duration interval;
  std::mutex mutex;  // held while the tick runs
  Task tick;
  std::atomic<bool> valid{true};
  std::atomic<std::uint64_t> firingThread{0};

  static void fire(const std::shared_ptr<State>& self, TimePoint scheduled) {
    std::unique_lock lock(self->mutex);
    if (!self->valid.load()) {
      Task released = std::move(self->tick);
      self->tick = nullptr;
      lock.unlock();
      return;
    }
    // The deadlines passed by now are all served by this tick; a deadline the clock reaches
    // while the tick runs is not.
    const TimePoint firedAt = Clock::current().now();
    self->firingThread.store(detail::threadIdentity());
    detail::runReporting("a repeating timer's tick", self->tick);
    self->firingThread.store(0);
    if (!self->valid.load()) {  // invalidated or destroyed inside the tick
      Task released = std::move(self->tick);
      self->tick = nullptr;
      lock.unlock();
      return;
    }
    // The first deadline after firedAt that keeps the timer's phase.
    TimePoint next = scheduled + self->interval;
    if (next <= firedAt)
      next = scheduled + ((firedAt - scheduled) / self->interval + 1) * self->interval;
    MainRunLoop::shared().state_->addTimer(next, [self, next] { fire(self, next); });
  }
};

RepeatingTimer::RepeatingTimer(Duration interval, Task tick)
    : state_(std::make_shared<State>()) {
  state_->interval = std::max<Duration>(interval, std::chrono::microseconds(100));
  state_->tick = std::move(tick);
  const TimePoint first = detail::deadlineAfter(state_->interval);
  MainRunLoop::shared().state_->addTimer(first,
                                         [state = state_, first] { State::fire(state, first); });
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::invalidate() {
  state_->valid.store(false);
  if (state_->firingThread.load() == detail::threadIdentity()) return;  // inside the tick
  Task released;
  {
    std::lock_guard guard(state_->mutex);  // waits for a tick under way on another thread
    released = std::move(state_->tick);
    state_->tick = nullptr;
  }
}

bool RepeatingTimer::isValid() const { return state_->valid.load(); }

}  // namespace ltv::dispatch
