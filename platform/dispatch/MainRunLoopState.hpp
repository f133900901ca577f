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
  FileDescriptor poller;
  FileDescriptor wakeEvent;

  State();

  // Lock held. Whether the caller, once it let the lock go, must wake the driver: only a
  // sleeping driver needs it, and one wake-up serves every change until it has woken.
  [[nodiscard]] bool needsWake();

  void wake() override;
  void sleep(std::optional<Duration> timeout) override;

  // Lock held; lets it go while the handlers run.
  void deliverArrived(std::unique_lock<std::mutex>& lock);

  void promoteDue(TimePoint now);
  void addTimer(TimePoint deadline, Task task);

  enum class Mode { pending, forever, until };
  void drive(Mode mode, TimePoint end);
};

}  // namespace ltv::dispatch
