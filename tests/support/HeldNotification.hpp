#pragma once

// Holds the first posting of a notification made on a thread other than the one that made the
// hold, until release(): the thread that posts it (an engine's queue, say) waits there. Postings
// on the maker's thread pass. Released when it goes, so that no thread stays held after a test
// that failed early.

#include <atomic>
#include <string>
#include <thread>

#include "platform/dispatch/NotificationCenter.hpp"
#include "tests/support/Barrier.hpp"

namespace ltv::test {

class HeldNotification {
 public:
  explicit HeldNotification(const std::string& name)
      : token_(dispatch::NotificationCenter::defaultCenter().addObserver(
            name,
            [this, maker = std::this_thread::get_id(), opened = barrier_.waiter()](const dispatch::Notification&) {
              if (std::this_thread::get_id() == maker || holding_.exchange(true)) return;
              opened.wait();
            })) {}
  ~HeldNotification() {
    release();
    dispatch::NotificationCenter::defaultCenter().removeObserver(token_);
  }
  HeldNotification(const HeldNotification&) = delete;
  HeldNotification& operator=(const HeldNotification&) = delete;

  bool holding() const { return holding_; }
  void release() { barrier_.open(); }

 private:
  std::atomic<bool> holding_{false};
  Barrier barrier_;
  dispatch::NotificationCenter::Token token_;
};

}  // namespace ltv::test
