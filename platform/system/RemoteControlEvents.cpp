/*
 * One process-wide atomic flag: begin sets it, end clears it, and calls do not nest.
 */
#include "platform/system/RemoteControlEvents.hpp"

#include <atomic>

namespace ltv::sys {
namespace {

std::atomic<bool> receiving{false};

}  // namespace

void beginReceivingRemoteControlEvents() { receiving = true; }
void endReceivingRemoteControlEvents() { receiving = false; }
bool isReceivingRemoteControlEvents() { return receiving; }

}  // namespace ltv::sys
