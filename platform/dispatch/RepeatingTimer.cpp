// The repeating timer on the main run loop.

#include <algorithm>
#include <atomic>

#include "platform/dispatch/Internal.hpp"
#include "platform/dispatch/MainRunLoopState.hpp"
#include "platform/dispatch/Mutex.hpp"
#include "platform/dispatch/Queues.hpp"

namespace ltv::dispatch {

struct RepeatingTimer::State {
  State(Duration i, Task t) : interval(i), tick(std::move(t)) {}
  const Duration interval;
  Mutex mutex;  // held while the tick runs
  Task tick LTV_GUARDED_BY(mutex);
  std::atomic<bool> valid{true};
  std::atomic<std::uint64_t> firingThread{0};

  // The tick, taken out to be released once the lock is let go.
  Task takeTick() LTV_REQUIRES(mutex) {
    Task released = std::move(tick);
    tick = nullptr;
    return released;
  }

  static void fire(const std::shared_ptr<State>& self, TimePoint scheduled) {
    Lock lock(self->mutex);
    if (self->valid.load()) {
      // The deadlines passed by now are all served by this tick; a deadline the clock reaches
      // while the tick runs is not.
      const TimePoint firedAt = Clock::current().now();
      self->firingThread.store(detail::threadIdentity());
      detail::runReporting("a repeating timer's tick", self->tick);
      self->firingThread.store(0);
      if (self->valid.load()) {
        // The first deadline after firedAt that keeps the timer's phase.
        TimePoint next = scheduled + self->interval;
        if (next <= firedAt) next = scheduled + ((firedAt - scheduled) / self->interval + 1) * self->interval;
        MainRunLoop::shared().state_->addTimer(next, [self, next] { fire(self, next); });
        return;
      }
    }
    // Invalidated, before the tick or inside it.
    Task released = self->takeTick();
    lock.unlock();
  }
};

RepeatingTimer::RepeatingTimer(Duration interval, Task tick)
    : state_(std::make_shared<State>(std::max<Duration>(interval, std::chrono::microseconds(100)), std::move(tick))) {
  const TimePoint first = detail::deadlineAfter(state_->interval);
  MainRunLoop::shared().state_->addTimer(first, [state = state_, first] { State::fire(state, first); });
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::invalidate() {
  state_->valid.store(false);
  if (state_->firingThread.load() == detail::threadIdentity()) return;  // inside the tick
  Task released;
  {
    Lock guard(state_->mutex);  // waits for a tick under way on another thread
    released = state_->takeTick();
  }
}

bool RepeatingTimer::isValid() const { return state_->valid.load(); }

}  // namespace ltv::dispatch
