/*
 * Keeps a connection's access token split between the record's "token" property and the keychain.
 * token() prefers the keychain item. When a stored record still holds a text and the keychain
 * surely has no item, it moves that text to the keychain, empties the stored field in a write of
 * its own and clears the in-memory copy. Any failure returns the record's text and leaves both
 * places as they were. moveTokenToKeychain is the path for a new token. AccessTokenBackup
 * snapshots the item so that a failed store write can put it back.
 * serverConnectionConfigToDictionary reads the token through token().
 */
#include "App/Shared/records/ServerConnectionConfig.hpp"

#include <stdexcept>

#include "App/Shared/util/SecureStorage.hpp"
#include "platform/foundation/Uuid.hpp"
#include "platform/store/Fields.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"

using namespace ltv::store;

ServerConnectionConfig::ServerConnectionConfig() : id(ltv::newUuid()) {}

const RecordType<ServerConnectionConfig>& ServerConnectionConfig::recordType() {
  // The member storedToken persists under the property name "token"; index is marked indexed.
  static const RecordType<ServerConnectionConfig> type{"ServerConnectionConfig",
                                                       Kind::Stored,
                                                       {
                                                           stored("id", &ServerConnectionConfig::id).primaryKey(),
                                                           stored("index", &ServerConnectionConfig::index).indexed(),
                                                           stored("name", &ServerConnectionConfig::name),
                                                           stored("address", &ServerConnectionConfig::address),
                                                           stored("version", &ServerConnectionConfig::version),
                                                           stored("userId", &ServerConnectionConfig::userId),
                                                           stored("username", &ServerConnectionConfig::username),
                                                           stored("token", &ServerConnectionConfig::storedToken),
                                                       }};
  return type;
}

namespace {

// Empties the token field of the stored row, unless another write changed it meanwhile.
void emptyStoredToken(Store& store, std::int64_t row, const std::string& token) {
  store.write([&](Transaction& tx) {
    auto current = tx.store().objectAtRow<ServerConnectionConfig>(row);
    // Compare-and-clear: if the row is gone or now holds a different token, another write changed
    // it, and its value is kept.
    if (!current || current->storedToken != token) return;
    current->storedToken.clear();
    tx.update(*current);
  });
}

}  // namespace

std::string ServerConnectionConfig::token() const {
  // A connection that is not stored has only its own text; the keychain is not consulted.
  if (!isManaged()) return storedToken;
  SecureStorage keychain;
  if (auto kept = keychain.retrieveAccessToken(id)) return *kept;
  // An empty record text means there is nothing to move, so the empty token is returned.
  if (storedToken.empty()) return storedToken;
  // Only a keychain that surely has no item takes the old token; a failed read changes nothing.
  const auto before = keychain.lookUpAccessToken(id);
  // An existing item, a failed read or any other status ends here with the record's text; the move
  // goes on only on itemNotFound.
  if (before.status != ltv::sys::KeychainStatus::itemNotFound) return storedToken;
  const std::string token = storedToken;
  try {
    auto store = Store::open();
    // The move needs a write of its own: inside the caller's transaction it waits for a later read.
    if (store->isInWriteTransaction() || !keychain.storeAccessToken(id, token)) return token;
    try {
      // If emptying the stored field throws, the keychain item goes back to its state before the
      // move. The error then reaches the outer catch, which returns the record's text.
      emptyStoredToken(*store, *storeRow, token);
    } catch (...) {
      keychain.restoreAccessToken(id, before);
      throw;
    }
  } catch (const std::exception& e) {
    ltv::sys::printToConsole("Failed to move the access token of server " + id + " into the keychain: " + e.what());
    return token;
  }
  // The in-memory copy is cleared only after both writes succeed, so later reads go to the
  // keychain and this object cannot write the old text back.
  storedToken.clear();
  return token;
}

void ServerConnectionConfig::moveTokenToKeychain(const std::string& token) {
  // The keychain write comes first; on failure the throw leaves storedToken untouched.
  if (!SecureStorage().storeAccessToken(id, token))
    throw std::runtime_error("the keychain could not store the access token of server " + id);
  storedToken.clear();
}

// The snapshot holds the whole lookup, status included, taken when the backup is constructed.
AccessTokenBackup::AccessTokenBackup(std::string connectionId)
    : connectionId_(std::move(connectionId)), previous_(SecureStorage().lookUpAccessToken(connectionId_)) {}

// Hands the snapshot back to SecureStorage, which decides from its status what to put back.
void AccessTokenBackup::restore() const { SecureStorage().restoreAccessToken(connectionId_, previous_); }

ltv::Json serverConnectionConfigToDictionary(const ServerConnectionConfig& config) {
  // The token comes from token(), so building this dictionary can itself move an old token into
  // the keychain.
  return {
      {"id", config.id},
      {"name", config.name},
      {"index", config.index},
      {"address", config.address},
      {"version", config.version},
      {"userId", config.userId},
      {"username", config.username},
      {"token", config.token()},
  };
}
