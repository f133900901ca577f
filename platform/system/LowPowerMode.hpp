#pragma once

// Whether the machine saves power: GIO's power-profile monitor ("power-saver-enabled"), which
// follows the power-profiles service on the system bus. False where no such service runs.

namespace ltv::sys {

// The monitor starts on the first call, on a GLib loop thread of its own, and follows changes
// from then on. Thread-safe.
bool isLowPowerModeEnabled();

}  // namespace ltv::sys
