#pragma once

// Why the audio-player plug-in refuses to start a session.

#include <optional>
#include <stdexcept>
#include <string_view>

struct PlayerError : std::runtime_error {
  enum class Case { libraryItemIdNotSpecified };

  explicit PlayerError(Case value) : std::runtime_error(rawValue(value)), value(value) {}

  static constexpr const char* rawValue(Case value) {
    switch (value) {
      case Case::libraryItemIdNotSpecified: return "No libraryItemId provided on session";
    }
    return "";
  }
  // Only the exact raw value makes the error.
  static std::optional<PlayerError> fromRawValue(std::string_view text) {
    if (text == rawValue(Case::libraryItemIdNotSpecified)) return PlayerError(Case::libraryItemIdNotSpecified);
    return std::nullopt;
  }

  Case value;
};
