#pragma once

// Whether the application takes the desktop's remote-control events (media keys, headsets); a
// desktop adapter publishes the remote command centre only while it does. Thread-safe.

namespace ltv::sys {

void beginReceivingRemoteControlEvents();
void endReceivingRemoteControlEvents();
bool isReceivingRemoteControlEvents();

}  // namespace ltv::sys
