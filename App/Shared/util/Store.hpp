#pragma once

// The current server connection, and whether its version is recent enough for a URL form.

#include <optional>
#include <string>

#include "App/Shared/records/ServerConnectionConfig.hpp"

class Store {
 public:
  Store() = delete;

  // The first stored connection whose index is the active one, read on the calling thread; none
  // when no connection is active or the store cannot be opened.
  static std::optional<ServerConnectionConfig> serverConfig();

  // Dotted versions compared number by number, a missing number counting as 0 and a piece that
  // is not a number being dropped. False without a current server or when its version is unknown.
  static bool isServerVersionAtLeast(const std::string& required);
};
