/*
 * Maps the length of a break onto a fixed rewind step, but the device setting is checked first, so
 * turning auto-rewind off wins over any break.
 */
#include "App/Shared/player/PlayerTimeUtils.hpp"

#include "App/Shared/util/Database.hpp"

double PlayerTimeUtils::calcSeekBackTime(std::optional<double> secondsSinceLastPlay) {
  if (Database::shared().getDeviceSettings().disableAutoRewind) return 0;
  if (!secondsSinceLastPlay) return 0;
  const double s = *secondsSinceLastPlay;
  // Each bound is exclusive, so exactly 60 seconds gives 10, not 3.
  if (s < 10) return 0;
  if (s < 60) return 3;
  if (s < 300) return 10;
  if (s < 1800) return 20;
  return 30;
}
