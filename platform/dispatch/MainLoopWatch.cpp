// Descriptors the main run loop waits on beside its tasks.

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "platform/dispatch/Internal.hpp"
#include "platform/dispatch/MainRunLoopState.hpp"
#include "platform/dispatch/Mutex.hpp"
#include "platform/dispatch/Queues.hpp"

namespace ltv::dispatch {

// The handler runs while `calling` is held, so the destructor's lock on it waits for a call that
// is under way. `open` is checked under that lock, so no call starts once the destructor has
// cleared it. callingThread lets a destructor that runs inside the handler skip that lock, which
// it would otherwise deadlock on.
void MainLoopWatch::Entry::deliver(int fd, std::uint32_t events) {
  std::lock_guard guard(calling);
  if (!open.load()) return;
  callingThread.store(detail::threadIdentity());
  detail::runReporting("a descriptor's handler on the main run loop", [&] { ready(fd, events); });
  callingThread.store(0);
}

MainLoopWatch::MainLoopWatch(Ready ready) {
  auto& state = *MainRunLoop::shared().state_;
  Lock guard(state.mutex);
  entry_ = std::make_shared<Entry>(++state.lastWatchId, std::move(ready));
  state.watches.push_back(entry_);
}

MainLoopWatch::~MainLoopWatch() {
  auto& state = *MainRunLoop::shared().state_;
  {
    Lock guard(state.mutex);
    entry_->open.store(false);
    std::erase(state.watches, entry_);
  }
  if (entry_->callingThread.load() == detail::threadIdentity()) return;  // from inside ready
  std::lock_guard waitForTheCallUnderWay(entry_->calling);
}

bool MainLoopWatch::watch(int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  // The watch id goes in the high 32 bits and the descriptor in the low 32; deliverArrived splits
  // the key back apart.
  event.data.u64 = (std::uint64_t{entry_->id} << 32) | static_cast<std::uint32_t>(fd);
  const int poller = MainRunLoop::shared().state_->poller.get();
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) == 0) return true;
  // EEXIST means the descriptor is already registered, so its events are replaced instead.
  return errno == EEXIST && ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event) == 0;
}

void MainLoopWatch::remove(int fd) {
  ::epoll_ctl(MainRunLoop::shared().state_->poller.get(), EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace ltv::dispatch
