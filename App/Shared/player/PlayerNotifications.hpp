#pragma once

// The process-wide notifications by which playback tells the audio-player plug-in what happens.

namespace PlayerNotifications {

inline constexpr const char* update = "com.lyretomevaults.app.player.update";
inline constexpr const char* closed = "com.lyretomevaults.app.player.closed";
inline constexpr const char* failed = "com.lyretomevaults.app.player.failed";
inline constexpr const char* sleepSet = "com.lyretomevaults.app.player.sleep.set";
inline constexpr const char* sleepEnded = "com.lyretomevaults.app.player.sleep.ended";
inline constexpr const char* localProgress = "com.lyretomevaults.app.player.localProgress";

}  // namespace PlayerNotifications
