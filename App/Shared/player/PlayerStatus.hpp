#pragma once

#include <cstdint>

// The engine's own state.
enum class PlayerStatus : std::int64_t {
  uninitialized = -1,  // made, but no item has been ready yet (or the session could not be read)
  paused = 0,
  playing = 1,
};
