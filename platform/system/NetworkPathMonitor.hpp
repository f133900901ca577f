#pragma once

// What the current network path costs, from GIO's network monitor: a metered connection
// ("network-metered") is expensive; no connectivity beyond the local network, or a limited one,
// is constrained. GIO follows NetworkManager on the system bus where it runs, else the kernel's
// routes (never metered).

#include <functional>
#include <memory>

#include "platform/dispatch/Queues.hpp"

namespace ltv::sys {

struct NetworkPath {
  bool isExpensive = false;
  bool isConstrained = false;
  bool operator==(const NetworkPath&) const = default;
};

// The path now; starts following GIO's monitor on first use, on a GLib loop of its own.
NetworkPath currentNetworkPath();

// Reports the path once when started and again after each change (a burst of GIO's signals
// makes one report). The handler runs on the queue given to start(), which must outlive the
// monitor. Once cancel() (or the destructor) returns, the handler is not called again; it may
// be called from inside the handler.
class NetworkPathMonitor {
 public:
  using PathUpdateHandler = std::function<void(const NetworkPath&)>;

  NetworkPathMonitor();
  ~NetworkPathMonitor();
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  // Set it before start(); a handler set later is ignored.
  void setPathUpdateHandler(PathUpdateHandler handler);
  // A second start does nothing, as does a start after cancel().
  void start(dispatch::Executor& queue);
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ltv::sys
