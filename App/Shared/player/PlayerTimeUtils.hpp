#pragma once

#include <optional>

// The auto-rewind rule.
class PlayerTimeUtils {
 public:
  PlayerTimeUtils() = delete;

  // Seconds to rewind when playback starts again, given the seconds since the session was last
  // updated (none when it never was): the longer the break, the further back, unless the device
  // settings turn auto-rewind off.
  static double calcSeekBackTime(std::optional<double> secondsSinceLastPlay);
};
