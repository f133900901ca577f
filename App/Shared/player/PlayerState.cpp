/*
 * Converts player states to and from their upper-case raw names, and parsing compares the text
 * exactly against the raw value of each of the four states in turn.
 */
#include "App/Shared/player/PlayerState.hpp"

const char* rawValue(PlayerState state) {
  switch (state) {
    case PlayerState::idle: return "IDLE";
    case PlayerState::buffering: return "BUFFERING";
    case PlayerState::ready: return "READY";
    case PlayerState::ended: return "ENDED";
  }
  // Reached only for a value outside the four enumerators, which the switch does not cover.
  return "";
}

std::optional<PlayerState> playerStateFromRawValue(std::string_view text) {
  for (auto state : {PlayerState::idle, PlayerState::buffering, PlayerState::ready, PlayerState::ended})
    if (text == rawValue(state)) return state;
  return std::nullopt;
}
