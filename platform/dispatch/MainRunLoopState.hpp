#pragma once

// The main run loop's state, shared by the loop, its descriptor watches and its repeating timers.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/Internal.hpp"
#include "platform/dispatch/Mutex.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/foundation/FileDescriptor.hpp"

namespace ltv::dispatch {

struct MainLoopWatch::Entry {
  explicit Entry(std::uint32_t i, Ready r) : id(i), ready(std::move(r)) {}
  const std::uint32_t id;
  const Ready ready;
  std::mutex calling;  // held while ready runs
  std::atomic<std::uint64_t> callingThread{0};
  std::atomic<bool> open{true};

  void deliver(int fd, std::uint32_t events);
};

// The loop sleeps in epoll, on an event for wake-ups and on the descriptors of its watches.
struct MainRunLoop::State final : Sleeper {
  Mutex mutex;
  std::deque<Task> tasks LTV_GUARDED_BY(mutex);
  detail::TimerMap timers LTV_GUARDED_BY(mutex);
  bool stopRequested LTV_GUARDED_BY(mutex) = false;
  std::uint64_t driver LTV_GUARDED_BY(mutex) = 0;  // the thread driving the loop now, 0 when none
  int depth LTV_GUARDED_BY(mutex) = 0;             // nested drives on that thread
  std::atomic<std::uint64_t> mainThread{0};        // 0: the process's initial thread
  bool asleep LTV_GUARDED_BY(mutex) = false;       // the driver sleeps, or is about to
  bool wakeSent LTV_GUARDED_BY(mutex) = false;     // since it went to sleep
  std::vector<std::shared_ptr<MainLoopWatch::Entry>> watches LTV_GUARDED_BY(mutex);
  std::uint32_t lastWatchId LTV_GUARDED_BY(mutex) = 0;
  // The driver's own: what its last sleep found ready, as (watch id << 32 | fd, events).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> arrived;
  FileDescriptor poller;
  FileDescriptor wakeEvent;

  State();

  // Lock held. Whether the caller, once it let the lock go, must wake the driver: only a
  // sleeping driver needs it, and one wake-up serves every change until it has woken.
  [[nodiscard]] bool needsWake() LTV_REQUIRES(mutex);

  void wake() override;
  void sleep(std::optional<Duration> timeout) override;

  // Lock held; lets it go while the handlers run.
  void deliverArrived() LTV_REQUIRES(mutex);

  void promoteDue(TimePoint now) LTV_REQUIRES(mutex);
  void addTimer(TimePoint deadline, Task task);

  enum class Mode { pending, forever, until };
  void drive(Mode mode, TimePoint end);
};

}  // namespace ltv::dispatch
