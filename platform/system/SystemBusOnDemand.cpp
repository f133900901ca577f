/*
 * Gives the process the system-bus module's entry table, loading the module on the first call and
 * keeping the outcome for every later one. When loading throws a ModuleError, one error line is
 * logged and a fallback table answers instead: an empty path, subscription 0, no power saving and
 * no inhibitor (-1).
 */
#include "platform/modules/OnDemandModule.hpp"
#include "platform/system/ApplicationServices.hpp"
#include "platform/system/SystemBusModule.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::sys {

const SystemBusModule& systemBusModule() {
  // A function-local static with a lambda initialiser runs once even when threads call together,
  // so the load and its error line happen once.
  static const SystemBusModule& module = []() -> const SystemBusModule& {
    try {
      return modules::entryTable<SystemBusModule>(SystemBusModule::name, SystemBusModule::entries);
    } catch (const modules::ModuleError& e) {
      UnifiedLog(bundleIdentifier().value_or("LTV"), "SystemServices")
          .write(LogLevel::Error,
                 std::string("System services: ") + e.what() + "; the network, power and sleep are not followed",
                 false);
      // Static, so the reference returned outlives the lambda.
      static const SystemBusModule without{
          .networkPath = [] { return NetworkPath{}; },
          .subscribeToNetworkPath = [](std::function<void(const NetworkPath&)>) -> std::uint64_t { return 0; },
          .unsubscribeFromNetworkPath = [](std::uint64_t) {},
          .isPowerSaverEnabled = [] { return false; },
          .takeSleepInhibitor = [](const std::string&) { return -1; }};
      return without;
    }
  }();
  return module;
}

}  // namespace ltv::sys
