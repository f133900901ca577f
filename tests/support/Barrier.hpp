#pragma once

// Holds threads of a test until the test lets them pass: wait() blocks until open(). Opening
// again is harmless, and the barrier opens when it goes, so that no thread stays held after a
// test that failed early. Copies of waiter() wait on it from anywhere, also after it is gone.

#include <future>
#include <mutex>

namespace ltv::test {

class Barrier {
 public:
  ~Barrier() { open(); }
  void open() {
    std::call_once(once_, [&] { promise_.set_value(); });
  }
  std::shared_future<void> waiter() const { return opened_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::once_flag once_;
};

}  // namespace ltv::test
