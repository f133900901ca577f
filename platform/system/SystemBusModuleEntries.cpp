// The entry point of the system-bus module.

#include "platform/system/SystemBusModule.hpp"

// Its unmangled name matches SystemBusModule::entries, the symbol systemBusModule() asks
// entryTable for; the table is built on the first call and points each entry at this module's free
// functions.
extern "C" const ltv::sys::SystemBusModule* ltv_system_bus_entries() {
  static const ltv::sys::SystemBusModule entries{.networkPath = &ltv::sys::networkPath,
                                                 .subscribeToNetworkPath = &ltv::sys::subscribeToNetworkPath,
                                                 .unsubscribeFromNetworkPath = &ltv::sys::unsubscribeFromNetworkPath,
                                                 .isPowerSaverEnabled = &ltv::sys::isPowerSaverEnabled,
                                                 .takeSleepInhibitor = &ltv::sys::takeSleepInhibitor};
  return &entries;
}
