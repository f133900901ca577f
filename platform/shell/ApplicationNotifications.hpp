#pragma once

// The process-wide notifications the application posts when it comes to the foreground and when
// it becomes active, right after telling its delegate.

namespace ltv::shell {

inline constexpr const char* applicationWillEnterForegroundNotification = "ApplicationWillEnterForegroundNotification";
inline constexpr const char* applicationDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";

}  // namespace ltv::shell
