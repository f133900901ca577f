// The main run loop: the main queue's tasks and timers, run by the thread that drives the loop.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <tuple>

#include "platform/dispatch/Internal.hpp"
#include "platform/dispatch/MainRunLoopState.hpp"
#include "platform/dispatch/Mutex.hpp"
#include "platform/dispatch/Queues.hpp"

namespace ltv::dispatch {

MainRunLoop::State::State()
    : poller(::epoll_create1(EPOLL_CLOEXEC)), wakeEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!poller || !wakeEvent) throw std::runtime_error("ltv dispatch: could not make the main run loop's poller");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // watch ids start at 1
  if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, wakeEvent.get(), &event) != 0)
    throw std::runtime_error("ltv dispatch: could not watch the main run loop's wake-up event");
}

// Called under the mutex. Only a sleeping driver needs the eventfd write, and only once per sleep;
// wakeSent is cleared when the sleep ends.
bool MainRunLoop::State::needsWake() {
  if (!asleep || wakeSent) return false;
  wakeSent = true;
  return true;
}

void MainRunLoop::State::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeEvent.get(), &one, sizeof one);
}

// The timeout is split for epoll_pwait2, e.g. 1.5 s gives tv_sec 1 and tv_nsec 500000000. The
// fallback rounds up, e.g. 1.2 ms to 2 ms, so it never returns before the deadline.
void MainRunLoop::State::sleep(std::optional<Duration> timeout) {
  std::array<epoll_event, 32> events;
  timespec limit{};
  if (timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
    limit.tv_sec = seconds.count();
    limit.tv_nsec = (*timeout - seconds).count();
  }
  int count =
      ::epoll_pwait2(poller.get(), events.data(), static_cast<int>(events.size()), timeout ? &limit : nullptr, nullptr);
  if (count < 0 && errno == ENOSYS) {  // before Linux 5.11: milliseconds, rounded up
    const int ms = timeout ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*timeout).count()) : -1;
    count = ::epoll_wait(poller.get(), events.data(), static_cast<int>(events.size()), ms);
  }
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 != 0) {
      arrived.emplace_back(std::uint64_t{events[i].data.u64}, std::uint32_t{events[i].events});
      continue;
    }
    // A key of 0 is the wake-up eventfd; reading it resets its counter, so the next wait blocks
    // again.
    std::uint64_t wakeUps = 0;
    [[maybe_unused]] auto read = ::read(wakeEvent.get(), &wakeUps, sizeof wakeUps);
  }
}

// Called with the mutex held. Events for watches that are no longer registered are dropped. Each
// event keeps a shared_ptr to its entry, and the mutex is released while handlers run, so handlers
// can post tasks or destroy their watch.
void MainRunLoop::State::deliverArrived() {
  if (arrived.empty()) return;
  std::vector<std::tuple<std::shared_ptr<MainLoopWatch::Entry>, int, std::uint32_t>> ready;
  for (const auto& [key, events] : arrived) {
    const auto id = static_cast<std::uint32_t>(key >> 32);
    auto watch = std::ranges::find_if(watches, [id](const auto& w) { return w->id == id; });
    if (watch != watches.end()) ready.emplace_back(*watch, static_cast<int>(key & 0xffffffffu), events);
  }
  arrived.clear();
  if (ready.empty()) return;
  mutex.unlock();
  for (auto& [watch, fd, events] : ready) watch->deliver(fd, events);
  // The copied entries are released before the lock is taken again, so an entry's last reference
  // goes without the lock held.
  ready.clear();
  mutex.lock();
}

void MainRunLoop::State::promoteDue(TimePoint now) {
  // Timers are sorted by deadline, so the loop stops at the first one that is not due; due tasks
  // go to the back of the queue.
  while (!timers.empty() && timers.begin()->first <= now) {
    tasks.push_back(std::move(timers.begin()->second));
    timers.erase(timers.begin());
  }
}

void MainRunLoop::State::addTimer(TimePoint deadline, Task task) {
  Lock lock(mutex);
  timers.emplace(deadline, std::move(task));
  // A deadline that has already passed (a zero delay) becomes a task at once.
  promoteDue(Clock::current().now());
  const bool wakeDriver = needsWake();
  lock.unlock();
  if (wakeDriver) wake();
}

// pending mode runs what is queued, due timers included, and returns; until mode also returns at
// `end`; forever mode returns only on stop(). The same thread may drive the loop again from inside
// a task (depth counts the levels); any other thread gets a logic_error.
void MainRunLoop::State::drive(Mode mode, TimePoint end) {
  const std::uint64_t self = detail::threadIdentity();
  Lock lock(mutex);
  if (driver != 0 && driver != self)
    throw std::logic_error("ltv dispatch: the main run loop is driven by another thread");
  driver = self;
  ++depth;
  mainThread.store(self, std::memory_order_release);
  // A thread that has ended can never run the main queue again: the initial thread takes over.
  struct ForgetAtExit {
    std::atomic<std::uint64_t>& main;
    std::uint64_t self;
    // The id is cleared only if it is still this thread's, so a later driver's id is kept;
    // isMainThread then falls back to the initial thread.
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
    // pending mode leaves a stop request in place for the next run or runFor.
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
      // Tasks run without the lock, so they can post tasks or drive the loop again.
      detail::runReporting("a task on the main run loop", task);
      // The task's captures are destroyed before the lock is retaken.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (mode == Mode::pending) return;
    if (mode == Mode::until && now >= end) return;
    TimePoint deadline = mode == Mode::until ? end : TimePoint::max();
    if (!timers.empty() && timers.begin()->first < deadline) deadline = timers.begin()->first;
    asleep = true;
    // The clock releases the lock and sleeps on epoll until a wake-up, the deadline (the earliest
    // timer or `end`), or a replacement of the clock.
    clock.waitUntil(lock.native(), static_cast<Sleeper&>(*this), deadline);
    asleep = false;
    wakeSent = false;
    deliverArrived();
  }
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

void MainRunLoop::runFor(Duration duration) { state_->drive(State::Mode::until, detail::deadlineAfter(duration)); }

void MainRunLoop::stop() {
  Lock lock(state_->mutex);
  state_->stopRequested = true;
  const bool wakeDriver = state_->needsWake();
  lock.unlock();
  if (wakeDriver) state_->wake();
}

bool MainRunLoop::isMainThread() const {
  const std::uint64_t main = state_->mainThread.load(std::memory_order_acquire);
  // Before any thread has driven the loop, or after its driver has ended, the initial thread
  // counts as the main thread.
  if (main == 0) return detail::isInitialThread();
  return main == detail::threadIdentity();
}

void MainRunLoop::async(Task task) {
  Lock lock(state_->mutex);
  // Due timers are queued ahead of the new task, so work keeps deadline order relative to what is
  // posted.
  if (!state_->timers.empty()) state_->promoteDue(Clock::current().now());
  state_->tasks.push_back(std::move(task));
  const bool wakeDriver = state_->needsWake();
  lock.unlock();
  if (wakeDriver) state_->wake();
}

void MainRunLoop::sync(Task task) {
  // On the driving thread the task runs inline: posting it and waiting would deadlock, since this
  // thread is the one that would run it.
  if (isMainThread()) {
    task();
    return;
  }
  auto [wrapped, completion] = detail::synchronous(task);
  async(std::move(wrapped));
  // Rethrows in the caller any exception the task threw.
  completion->wait();
}

void MainRunLoop::asyncAfter(Duration delay, Task task) {
  state_->addTimer(detail::deadlineAfter(delay), std::move(task));
}

void onMainThread(const Task& task) { MainRunLoop::shared().sync(task); }

}  // namespace ltv::dispatch
