#include "platform/dispatch/Clock.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/dispatch/Mutex.hpp"

namespace ltv::dispatch {
namespace detail {

// The threads waiting on a clock, each with the caller's mutex and condition variable (or its
// sleeper), so that the clock can wake them when it moves. A wake-up is never lost: the waiter
// registers while it holds its own mutex and releases it only by waiting on its condition; the
// waker notifies while holding that mutex, so the notification comes either before the waiter
// looked at the time (which it then sees moved) or while it waits. A sleeper keeps a wake-up
// that comes before it sleeps.
class WaiterRegistry {
 public:
  Mutex& mutex() { return mutex_; }

  // Registers the caller (under the registry lock, if shouldWait() says so), runs doWait() with
  // the caller's lock held, then unregisters, waiting for a waker that is still notifying it.
  template <class ShouldWait, class DoWait>
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, ShouldWait shouldWait,
            DoWait doWait) {
    wait(lock, Entry{lock.mutex(), &condition, nullptr}, shouldWait, doWait);
  }
  template <class ShouldWait, class DoWait>
  void wait(std::unique_lock<std::mutex>& lock, Sleeper& sleeper, ShouldWait shouldWait, DoWait doWait) {
    wait(lock, Entry{lock.mutex(), nullptr, &sleeper}, shouldWait, doWait);
  }

  // Wakes every registered waiter. `change` runs first, under the registry lock.
  template <class Change>
  void wakeAll(Change change) {
    std::vector<Entry*> woken;
    {
      Lock guard(mutex_);
      change();
      for (Entry* entry : entries_) {
        ++entry->busy;
        woken.push_back(entry);
      }
    }
    if (woken.empty()) return;
    for (Entry* entry : woken) {
      if (entry->sleeper) {
        entry->sleeper->wake();
        continue;
      }
      std::lock_guard waiterLock(*entry->mutex);
      entry->condition->notify_all();
    }
    {
      Lock guard(mutex_);
      for (Entry* entry : woken) --entry->busy;  // an entry may be gone once this is released
    }
    released_.notify_all();
  }

 private:
  struct Entry {
    std::mutex* mutex;
    std::condition_variable* condition;
    Sleeper* sleeper;
    int busy = 0;
  };

  template <class ShouldWait, class DoWait>
  void wait(std::unique_lock<std::mutex>& lock, Entry entry, ShouldWait shouldWait, DoWait doWait) {
    {
      Lock guard(mutex_);
      if (!shouldWait()) return;
      entries_.push_back(&entry);
    }
    doWait();
    Lock guard(mutex_);
    entries_.erase(std::find(entries_.begin(), entries_.end(), &entry));
    if (entry.busy > 0) {
      // A waker holds a pointer to the entry and needs the caller's mutex to notify it.
      guard.unlock();
      lock.unlock();
      guard.lock();
      released_.wait(guard.native(), [&] { return entry.busy == 0; });
      guard.unlock();
      lock.lock();
    }
  }

  Mutex mutex_;
  std::condition_variable released_;
  std::vector<Entry*> entries_ LTV_GUARDED_BY(mutex_);
};

}  // namespace detail

// ---- Clock ----

std::int64_t Clock::millisecondsSince1970() const {
  // duration_cast truncates toward zero, also before 1970.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

double Clock::secondsSince1970() const { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

namespace {

struct ClockRegistry {
  Mutex mutex;
  std::vector<std::shared_ptr<Clock>> installed LTV_GUARDED_BY(mutex);  // kept alive for the life of the process
  std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
  std::atomic<Clock*> current{system.get()};
};

ClockRegistry& clockRegistry() {
  // Never destroyed: detached threads may read the clock while the process exits.
  static ClockRegistry* registry = new ClockRegistry;
  return *registry;
}

}  // namespace

Clock& Clock::current() { return *clockRegistry().current.load(std::memory_order_acquire); }

void Clock::install(std::shared_ptr<Clock> clock) {
  auto& registry = clockRegistry();
  Clock* previous = nullptr;
  {
    Lock guard(registry.mutex);
    Clock* next = registry.system.get();
    if (clock) {
      next = clock.get();
      if (std::find(registry.installed.begin(), registry.installed.end(), clock) == registry.installed.end())
        registry.installed.push_back(std::move(clock));
    }
    previous = registry.current.exchange(next, std::memory_order_acq_rel);
    if (previous == next) return;
    next->retired_.store(false);
    previous->retired_.store(true);
  }
  previous->wakeWaiters();
}

// ---- SystemClock ----

SystemClock::SystemClock() : waiters_(std::make_unique<detail::WaiterRegistry>()) {}
SystemClock::~SystemClock() = default;

TimePoint SystemClock::now() const { return std::chrono::system_clock::now(); }

void SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                            TimePoint deadline) {
  waiters_->wait(
      lock, condition, [&] { return !retired(); },
      [&] {
        if (deadline == TimePoint::max()) condition.wait(lock);
        else condition.wait_until(lock, deadline);
      });
}

void SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, Sleeper& sleeper, TimePoint deadline) {
  waiters_->wait(
      lock, sleeper, [&] { return !retired(); },
      [&] {
        std::optional<Duration> timeout;
        if (deadline != TimePoint::max()) timeout = std::max<Duration>(deadline - now(), Duration::zero());
        lock.unlock();
        sleeper.sleep(timeout);
        lock.lock();
      });
}

void SystemClock::wakeWaiters() {
  waiters_->wakeAll([] {});
}

// ---- ManualClock ----

ManualClock::ManualClock(TimePoint start) : waiters_(std::make_unique<detail::WaiterRegistry>()), now_(start) {}
ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  Lock guard(waiters_->mutex());
  return now_;
}

void ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                            TimePoint deadline) {
  // The time is read under the registry lock, the same lock set() and advance() move it under.
  waiters_->wait(
      lock, condition, [&] { return !retired() && now_ < deadline; }, [&] { condition.wait(lock); });
}

void ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, Sleeper& sleeper, TimePoint deadline) {
  waiters_->wait(
      lock, sleeper, [&] { return !retired() && now_ < deadline; },
      [&] {
        lock.unlock();
        sleeper.sleep(std::nullopt);
        lock.lock();
      });
}

void ManualClock::wakeWaiters() {
  waiters_->wakeAll([] {});
}

void ManualClock::set(TimePoint time) {
  waiters_->wakeAll([&] { now_ = time; });
}

void ManualClock::advance(Duration by) {
  waiters_->wakeAll([&] { now_ += std::chrono::duration_cast<TimePoint::duration>(by); });
}

}  // namespace ltv::dispatch
