#include "App/Shared/records/ServerConnectionConfig.hpp"

#include <stdexcept>

#include "App/Shared/util/SecureStorage.hpp"
#include "platform/foundation/Uuid.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

ServerConnectionConfig::ServerConnectionConfig() : id(ltv::newUuid()) {}

const RecordType<ServerConnectionConfig>& ServerConnectionConfig::recordType() {
  static const RecordType<ServerConnectionConfig> type{"ServerConnectionConfig", Kind::Stored, {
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

std::string ServerConnectionConfig::token() const {
  if (isManaged())
    if (auto kept = SecureStorage().retrieveAccessToken(id)) return *kept;
  return storedToken;
}

void ServerConnectionConfig::moveTokenToKeychain(const std::string& token) {
  if (!SecureStorage().storeAccessToken(id, token))
    throw std::runtime_error("the keychain could not store the access token of server " + id);
  storedToken.clear();
}

AccessTokenBackup::AccessTokenBackup(std::string connectionId)
    : connectionId_(std::move(connectionId)), previous_(SecureStorage().retrieveAccessToken(connectionId_)) {}

void AccessTokenBackup::restore() const {
  if (previous_) SecureStorage().storeAccessToken(connectionId_, *previous_);
  else SecureStorage().removeAccessToken(connectionId_);
}

ltv::Json serverConnectionConfigToDictionary(const ServerConnectionConfig& config) {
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
