#include "App/Shared/player/PlayerProgress.hpp"

// Progress recording comes with the progress recorder; until then a sync records nothing.
void PlayerProgress::syncFromPlayer(double, bool, bool) {}
