#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The state names the player reports to the web application with its metadata.
enum class PlayerState { idle, buffering, ready, ended };

const char* rawValue(PlayerState state);
// Only an exact, case-sensitive match of a raw value makes a state.
std::optional<PlayerState> playerStateFromRawValue(std::string_view text);

// Hashed by the raw value.
template <>
struct std::hash<PlayerState> {
  std::size_t operator()(PlayerState state) const noexcept { return std::hash<std::string_view>()(rawValue(state)); }
};
