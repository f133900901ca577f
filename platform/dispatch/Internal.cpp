/*
 * Shared helpers for the dispatch queues: a one-line report of an exception on standard error, a
 * number for each thread, a check for the process's initial thread, a deadline that cannot
 * overflow, and the completion a synchronous dispatch waits on. synchronous() hands out a task
 * that holds the caller's task only by reference, so it may run only while the caller is blocked
 * in the completion's wait().
 */
#include "platform/dispatch/Internal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace ltv::dispatch::detail {

// Building the line can itself throw, for instance on allocation; the outer catch then falls back
// to a fixed line, so the function keeps its noexcept promise.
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

std::uint64_t threadIdentity() {
  static std::atomic<std::uint64_t> next{1};
  // Set on each thread's first call, so numbers go out in order of first use and start at 1; 0 is
  // never handed out, which lets callers use it for "no thread".
  thread_local const std::uint64_t identity = next.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

// On Linux the thread id equals the process id only on the initial thread.
bool isInitialThread() { return ::gettid() == ::getpid(); }

TimePoint deadlineAfter(Duration delay) {
  const TimePoint now = Clock::current().now();
  const auto step = std::chrono::duration_cast<TimePoint::duration>(delay);
  // The clamp keeps a huge delay such as Duration::max() from wrapping around into the past; it
  // waits "forever" instead.
  if (step > TimePoint::max() - now) return TimePoint::max();
  return now + step;
}

void Completion::finish(std::exception_ptr e) {
  Lock guard(mutex);
  error = std::move(e);
  finished = true;
  done.notify_all();
}

void Completion::wait() {
  Lock lock(mutex);
  done.wait(lock.native(), [&]() LTV_REQUIRES(mutex) { return finished; });
  if (error) std::rethrow_exception(error);
}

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

}  // namespace ltv::dispatch::detail
