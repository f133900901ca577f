/*
 * Answers from the power-saver state kept by the system bus module.
 */
#include "platform/system/LowPowerMode.hpp"

#include "platform/system/SystemBusModule.hpp"

namespace ltv::sys {

bool isLowPowerModeEnabled() { return systemBusModule().isPowerSaverEnabled(); }

}  // namespace ltv::sys
