/*
 * keepFreedMemoryForReuse raises the malloc thresholds so that freed memory stays with the
 * process. releaseFreedMemorySoon moves a single deadline on a lazily made Releaser, whose
 * detached thread calls malloc_trim once that deadline passes with no newer request.
 */
#include "platform/foundation/Memory.hpp"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace ltv {

namespace {

using Clock = std::chrono::steady_clock;

// One thread for the process, asleep while nothing is due.
class Releaser {
 public:
  Releaser() {
    std::thread([this] { run(); }).detach();
  }

  void request() {
    {
      std::lock_guard lock(mutex_);
      // Each request pushes the deadline later: requests 100 ms apart lead to a single trim 500 ms
      // after the last one.
      due_ = Clock::now() + releaseDelay;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!due_) {
        wake_.wait(lock);
      } else if (const auto when = *due_; Clock::now() < when) {
        wake_.wait_until(lock, when);
      } else {
        due_.reset();
        // The trim runs without the lock, so request() does not wait for it.
        lock.unlock();
        malloc_trim(0);
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Clock::time_point> due_;
};

}  // namespace

void keepFreedMemoryForReuse() {
  // 32 << 20 is 32 MiB; blocks below it come from the heap instead of their own mapping.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void releaseFreedMemorySoon() {
  static Releaser* releaser = new Releaser();  // its thread lives as long as the process
  releaser->request();
}

}  // namespace ltv
