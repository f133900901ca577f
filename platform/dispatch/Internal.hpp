#pragma once

// Helpers shared by the dispatch sources; not part of the layer's interface.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/dispatch/Mutex.hpp"
#include "platform/dispatch/Queues.hpp"

namespace ltv::dispatch::detail {

// Writes one line about the exception under way to standard error.
void reportException(std::string_view where, std::exception_ptr error) noexcept;

// Runs a callable; an exception it throws is reported and swallowed.
template <class F>
void runReporting(std::string_view where, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    reportException(where, std::current_exception());
  }
}

// A number per thread, never reused (thread ids are, once a thread is gone).
std::uint64_t threadIdentity();

bool isInitialThread();

// Tasks waiting for their deadline, in deadline order (equal deadlines in the order added).
using TimerMap = std::multimap<TimePoint, Task>;

// Now + delay on the current clock, TimePoint::max() where that would overflow.
TimePoint deadlineAfter(Duration delay);

// What a synchronous dispatch waits for. Shared by the caller and the task, so neither outlives
// the other's use of it.
struct Completion {
  Mutex mutex;
  std::condition_variable done;
  bool finished LTV_GUARDED_BY(mutex) = false;
  std::exception_ptr error LTV_GUARDED_BY(mutex);

  void finish(std::exception_ptr e);
  void wait();
};

// Wraps a task for a synchronous dispatch: the caller waits on the returned completion.
std::pair<Task, std::shared_ptr<Completion>> synchronous(const Task& task);

}  // namespace ltv::dispatch::detail
