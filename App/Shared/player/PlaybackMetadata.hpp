#pragma once

#include "App/Shared/player/PlayerState.hpp"
#include "platform/store/Record.hpp"

// What the web application learns of the current playback with "onMetadata"; seconds.
struct PlaybackMetadata {
  double duration = 0;     // of the session; 0 when it is no longer stored
  double currentTime = 0;  // within the whole session; 0 when the player has none
  PlayerState playerState = PlayerState::ready;

  bool operator==(const PlaybackMetadata&) const = default;
  static const ltv::store::RecordType<PlaybackMetadata>& recordType();
};
