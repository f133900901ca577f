#pragma once

// The two secrets of each server connection in the keychain: its refresh token and its access
// token, one generic-password item each under the service "LyretomevaultsRefreshTokens". Results
// go to the console; no line carries a token. Only the refresh-token operations print.

#include <optional>
#include <string>

#include "platform/system/Keychain.hpp"

class SecureStorage {
 public:
  static constexpr const char* service = "LyretomevaultsRefreshTokens";

  // The statuses on the console lines.
  static constexpr int errSecSuccess = 0;
  static constexpr int errSecItemNotFound = -25300;
  // Any other failure of the keychain; its cause goes to the unified log.
  static constexpr int errSecKeychainFailure = -1;

  // True when the item was stored; a failed store keeps the earlier token.
  bool storeRefreshToken(const std::string& serverConnectionId, const std::string& token);
  // None when there is no item, or its bytes are not UTF-8 text.
  std::optional<std::string> retrieveRefreshToken(const std::string& serverConnectionId);
  // True when no item is left.
  bool removeRefreshToken(const std::string& serverConnectionId);

  bool storeAccessToken(const std::string& serverConnectionId, const std::string& token);
  std::optional<std::string> retrieveAccessToken(const std::string& serverConnectionId);
  bool removeAccessToken(const std::string& serverConnectionId);

  // The access-token item as the keychain answers, for callers that must tell "no item" from a
  // keychain that cannot be read: the item's bytes on success, whether or not they are text.
  struct Lookup {
    ltv::sys::KeychainStatus status;
    std::string bytes;
  };
  Lookup lookUpAccessToken(const std::string& serverConnectionId);
  // Puts the item's bytes back as a lookup found them.
  bool restoreAccessToken(const std::string& serverConnectionId, const Lookup& lookup);
};
