#pragma once

// The system's services that GIO reaches (the network's state from NetworkManager or the
// kernel, the power-profiles service, logind's inhibitors) live in a module, loaded the first
// time one of them is asked for, so that a start loads no GIO.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/system/NetworkPathMonitor.hpp"

namespace ltv::sys {

struct SystemBusModule {
  static constexpr const char* name = "ltv_system_bus";
  static constexpr const char* entries = "ltv_system_bus_entries";

  NetworkPath (*networkPath)();
  // The listener is called with the path as soon as GIO has one, then after each change.
  std::uint64_t (*subscribeToNetworkPath)(std::function<void(const NetworkPath&)> listener);
  void (*unsubscribeFromNetworkPath)(std::uint64_t subscription);
  bool (*isPowerSaverEnabled)();
  // The file descriptor of a "delay" inhibitor of sleep, -1 when logind gives none.
  int (*takeSleepInhibitor)(const std::string& why);
};

// The module's entries, loaded on the first call. Where the module cannot be loaded, one line
// says so and the entries answer as without the services (no path reports, no power saving, no
// inhibitor).
const SystemBusModule& systemBusModule();

// The module's side of the entries.
NetworkPath networkPath();
std::uint64_t subscribeToNetworkPath(std::function<void(const NetworkPath&)> listener);
void unsubscribeFromNetworkPath(std::uint64_t subscription);
bool isPowerSaverEnabled();
int takeSleepInhibitor(const std::string& why);

}  // namespace ltv::sys
