#include "App/Shared/util/SecureStorage.hpp"

#include <cstdint>
#include <string_view>

#include "platform/system/Console.hpp"
#include "platform/system/Keychain.hpp"

using ltv::sys::KeychainStatus;

namespace {

constexpr const char* kTag = "SecureStorage";

// Which token, and whether its results are printed.
struct TokenKind {
  const char* accountPrefix;
  bool printsResults;
};
constexpr TokenKind kRefreshToken{"refresh_token_", true};
constexpr TokenKind kAccessToken{"access_token_", false};

int statusCode(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::success: return SecureStorage::errSecSuccess;
    case KeychainStatus::itemNotFound: return SecureStorage::errSecItemNotFound;
    case KeychainStatus::failed: return SecureStorage::errSecKeychainFailure;
  }
  return SecureStorage::errSecKeychainFailure;
}

bool isUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void print(const TokenKind& kind, const std::string& line) {
  if (kind.printsResults) ltv::sys::printToConsole(std::string(kTag) + ": " + line);
}

bool store(const TokenKind& kind, const std::string& id, const std::string& token) {
  if (!isUtf8(token)) {
    print(kind, "Failed to convert refresh token to data");
    return false;
  }
  const auto status = ltv::sys::keychain()->store(SecureStorage::service, kind.accountPrefix + id, token);
  if (status == KeychainStatus::success) {
    print(kind, "Successfully stored encrypted refresh token for server: " + id);
    return true;
  }
  print(kind, "Failed to store refresh token for server: " + id + ", status: " +
                  std::to_string(statusCode(status)));
  return false;
}

std::optional<std::string> retrieve(const TokenKind& kind, const std::string& id) {
  std::string bytes;
  const auto status = ltv::sys::keychain()->find(SecureStorage::service, kind.accountPrefix + id, bytes);
  if (status == KeychainStatus::success && isUtf8(bytes)) return bytes;
  print(kind, "Failed to retrieve refresh token for server: " + id + ", status: " +
                  std::to_string(statusCode(status)));
  return std::nullopt;
}

bool remove(const TokenKind& kind, const std::string& id) {
  const auto status = ltv::sys::keychain()->remove(SecureStorage::service, kind.accountPrefix + id);
  if (status != KeychainStatus::failed) {
    print(kind, "Successfully removed refresh token for server: " + id);
    return true;
  }
  print(kind, "Failed to remove refresh token for server: " + id + ", status: " +
                  std::to_string(statusCode(status)));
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

SecureStorage::Lookup SecureStorage::lookUpAccessToken(const std::string& id) {
  Lookup lookup{KeychainStatus::failed, {}};
  lookup.status = ltv::sys::keychain()->find(service, kAccessToken.accountPrefix + id, lookup.bytes);
  return lookup;
}

bool SecureStorage::restoreAccessToken(const std::string& id, const Lookup& lookup) {
  const std::string account = kAccessToken.accountPrefix + id;
  switch (lookup.status) {
    case KeychainStatus::success:
      return ltv::sys::keychain()->store(service, account, lookup.bytes) == KeychainStatus::success;
    case KeychainStatus::itemNotFound:
      return ltv::sys::keychain()->remove(service, account) != KeychainStatus::failed;
    case KeychainStatus::failed:
      return false;  // what was there is unknown, so it is left as it is
  }
  return false;
}
