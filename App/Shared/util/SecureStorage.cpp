/*
 * Stores, reads and removes per-server refresh and access tokens in the platform keychain under
 * one service. Each token kind has its own account name, a fixed prefix followed by the server id.
 * The same three helpers serve both kinds; only refresh-token results are printed to the console.
 * Keychain statuses are translated to the SecureStorage status codes for those printed lines.
 * lookUpAccessToken and restoreAccessToken work as a pair: the lookup captures the access token's
 * state and bytes, and the restore puts that state back later.
 */
#include "App/Shared/util/SecureStorage.hpp"

#include <cstdint>
#include <string_view>

#include "platform/foundation/Utf8.hpp"
#include "platform/system/Console.hpp"
#include "platform/system/Keychain.hpp"

using ltv::sys::KeychainStatus;

namespace {

constexpr const char* kTag = "SecureStorage";

// Which token, and whether its results are printed.
struct TokenKind {
  // Put in front of the server id to form the keychain account name: "refresh_token_" plus id, or
  // "access_token_" plus id.
  const char* accountPrefix;
  bool printsResults;
};
// Only refresh-token operations print their results; access-token operations stay silent.
constexpr TokenKind kRefreshToken{"refresh_token_", true};
constexpr TokenKind kAccessToken{"access_token_", false};

// Turns the three keychain outcomes into the codes shown in printed lines. Any value outside the
// three reads as a keychain failure.
int statusCode(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::success: return SecureStorage::errSecSuccess;
    case KeychainStatus::itemNotFound: return SecureStorage::errSecItemNotFound;
    case KeychainStatus::failed: return SecureStorage::errSecKeychainFailure;
  }
  return SecureStorage::errSecKeychainFailure;
}

void print(const TokenKind& kind, const std::string& line) {
  if (kind.printsResults) ltv::sys::printToConsole(std::string(kTag) + ": " + line);
}

bool store(const TokenKind& kind, const std::string& id, const std::string& token) {
  // A token that is not valid UTF-8 is refused before the keychain is touched.
  if (!ltv::isUtf8(token)) {
    print(kind, "Failed to convert refresh token to data");
    return false;
  }
  const auto status = ltv::sys::keychain()->store(SecureStorage::service, kind.accountPrefix + id, token);
  if (status == KeychainStatus::success) {
    print(kind, "Successfully stored encrypted refresh token for server: " + id);
    return true;
  }
  print(kind, "Failed to store refresh token for server: " + id + ", status: " + std::to_string(statusCode(status)));
  return false;
}

std::optional<std::string> retrieve(const TokenKind& kind, const std::string& id) {
  std::string bytes;
  const auto status = ltv::sys::keychain()->find(SecureStorage::service, kind.accountPrefix + id, bytes);
  // A stored value that is not valid UTF-8 reads as no token, even when the keychain found it.
  if (status == KeychainStatus::success && ltv::isUtf8(bytes)) return bytes;
  print(kind, "Failed to retrieve refresh token for server: " + id + ", status: " + std::to_string(statusCode(status)));
  return std::nullopt;
}

bool remove(const TokenKind& kind, const std::string& id) {
  const auto status = ltv::sys::keychain()->remove(SecureStorage::service, kind.accountPrefix + id);
  // A token that was already absent counts as removed; only an outright keychain failure returns
  // false.
  if (status != KeychainStatus::failed) {
    print(kind, "Successfully removed refresh token for server: " + id);
    return true;
  }
  print(kind, "Failed to remove refresh token for server: " + id + ", status: " + std::to_string(statusCode(status)));
  return false;
}

}  // namespace

bool SecureStorage::storeRefreshToken(const std::string& id, const std::string& token) {
  return store(kRefreshToken, id, token);
}

std::optional<std::string> SecureStorage::retrieveRefreshToken(const std::string& id) {
  return retrieve(kRefreshToken, id);
}

bool SecureStorage::removeRefreshToken(const std::string& id) { return remove(kRefreshToken, id); }

bool SecureStorage::storeAccessToken(const std::string& id, const std::string& token) {
  return store(kAccessToken, id, token);
}

std::optional<std::string> SecureStorage::retrieveAccessToken(const std::string& id) {
  return retrieve(kAccessToken, id);
}

bool SecureStorage::removeAccessToken(const std::string& id) { return remove(kAccessToken, id); }

// The bytes and status are captured as they are, with no UTF-8 check. A later restoreAccessToken
// can then put back exactly what was there.
SecureStorage::Lookup SecureStorage::lookUpAccessToken(const std::string& id) {
  Lookup lookup{KeychainStatus::failed, {}};
  lookup.status = ltv::sys::keychain()->find(service, kAccessToken.accountPrefix + id, lookup.bytes);
  return lookup;
}

// Undoes changes made since the lookup: a token that was found is stored again byte for byte.
bool SecureStorage::restoreAccessToken(const std::string& id, const Lookup& lookup) {
  const std::string account = kAccessToken.accountPrefix + id;
  switch (lookup.status) {
    case KeychainStatus::success:
      return ltv::sys::keychain()->store(service, account, lookup.bytes) == KeychainStatus::success;
    // No token at the lookup means any token stored since is removed; finding none now also
    // succeeds.
    case KeychainStatus::itemNotFound: return ltv::sys::keychain()->remove(service, account) != KeychainStatus::failed;
    case KeychainStatus::failed: return false;  // what was there is unknown, so it is left as it is
  }
  return false;
}
