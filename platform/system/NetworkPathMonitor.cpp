#include "platform/system/NetworkPathMonitor.hpp"

#include <cstdint>
#include <mutex>

#include "platform/system/SystemBusModule.hpp"

namespace ltv::sys {

NetworkPath currentNetworkPath() { return systemBusModule().networkPath(); }

struct NetworkPathMonitor::State {
  // Held while the handler runs, so that cancel() from another thread waits for it; recursive,
  // so that the handler may cancel.
  std::recursive_mutex mutex;
  PathUpdateHandler handler;
  bool started = false;
  bool cancelled = false;
  std::uint64_t subscription = 0;

  void deliver(const NetworkPath& path) {
    std::lock_guard lock(mutex);
    if (!cancelled && handler) handler(path);
  }
};

NetworkPathMonitor::NetworkPathMonitor() : state_(std::make_shared<State>()) {}

NetworkPathMonitor::~NetworkPathMonitor() { cancel(); }

void NetworkPathMonitor::setPathUpdateHandler(PathUpdateHandler handler) {
  std::lock_guard lock(state_->mutex);
  if (!state_->started) state_->handler = std::move(handler);
}

void NetworkPathMonitor::start(dispatch::Executor& queue) {
  std::lock_guard lock(state_->mutex);
  if (state_->started || state_->cancelled) return;
  state_->started = true;
  // The queue is only reached while subscribed, and cancel() unsubscribes before the monitor goes.
  state_->subscription =
      systemBusModule().subscribeToNetworkPath([weak = std::weak_ptr<State>(state_), &queue](const NetworkPath& path) {
        queue.async([weak, path] {
          if (auto state = weak.lock()) state->deliver(path);
        });
      });
}

void NetworkPathMonitor::cancel() {
  std::uint64_t subscription = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    subscription = state_->subscription;
  }
  if (subscription != 0) systemBusModule().unsubscribeFromNetworkPath(subscription);
}

}  // namespace ltv::sys
