#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "App/Shared/util/SecureStorage.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/store/Record.hpp"

// One server connection. Its access token lives in the keychain (item "access_token_" + id) once
// the connection is stored; the record's own "token" property only carries the token of a
// connection that is not stored yet, and the token that stores written before the keychain held
// access tokens still have.
struct ServerConnectionConfig : ltv::store::StoredObject {
  std::string id;  // a new UUID
  std::int64_t index = 1;
  std::string name;
  std::string address;
  std::string version;
  std::string userId;
  std::string username;
  // The "token" property; read it through token(). Mutable because reading the token moves an
  // old one into the keychain, and this copy must not write it back later.
  mutable std::string storedToken;

  ServerConnectionConfig();
  static const ltv::store::RecordType<ServerConnectionConfig>& recordType();

  // The token rule: a stored connection's keychain item, else the text the record holds (also
  // when the keychain cannot be read). A token that an older version left in the record while the
  // keychain has no item is moved into the keychain on the way, and the record's field emptied
  // once the keychain holds it; a move that fails leaves both as they were.
  std::string token() const;
  // The token rule's write: the keychain item takes the token, replacing the earlier one, and the
  // record's own text is emptied (the caller writes the record). Throws when the keychain cannot
  // take it; the connection's token is then as it was.
  void moveTokenToKeychain(const std::string& token);
};

// A connection's access-token item as it was before a new token, to put back when the store write
// that goes with the new token fails.
class AccessTokenBackup {
 public:
  explicit AccessTokenBackup(std::string connectionId);
  // Only what the keychain answered is put back: after a failed read the item is left alone.
  void restore() const;

 private:
  std::string connectionId_;
  SecureStorage::Lookup previous_;
};

// "id", "name", "index", "address", "version", "userId", "username", "token".
ltv::Json serverConnectionConfigToDictionary(const ServerConnectionConfig& config);
