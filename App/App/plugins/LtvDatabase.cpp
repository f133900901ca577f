#include "App/App/plugins/LtvDatabase.hpp"

#include "App/Shared/records/DeviceSettings.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/foundation/Base64.hpp"

using ltv::Json;
using ltv::shell::PluginCall;

namespace {

std::string trueOrFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

LtvDatabase::LtvDatabase()
    : Plugin("LtvDatabasePlugin", "LtvDatabase"), weakSelf_(std::make_shared<WeakSelf>(this)) {
  addMethod("setCurrentServerConnectionConfig", [this](PluginCall& c) { setCurrentServerConnectionConfig(c); });
  addMethod("removeServerConnectionConfig", [this](PluginCall& c) { removeServerConnectionConfig(c); });
  addMethod("getRefreshToken", [this](PluginCall& c) { getRefreshToken(c); });
  addMethod("clearRefreshToken", [this](PluginCall& c) { clearRefreshToken(c); });
  addMethod("logout", [this](PluginCall& c) { logout(c); });
  addMethod("getDeviceData", [this](PluginCall& c) { getDeviceData(c); });
  addMethod("updateDeviceSettings", [this](PluginCall& c) { updateDeviceSettings(c); });
}

LtvDatabase::~LtvDatabase() {
  std::lock_guard lock(weakSelf_->mutex);
  weakSelf_->plugin = nullptr;
}

void LtvDatabase::load() {
  ApiClient::setTokenRefreshListener([weak = std::weak_ptr<WeakSelf>(weakSelf_)](const std::string& event,
                                                                                const Json& data) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex);
    if (self->plugin) self->plugin->notifyListeners(event, data);
  });
}

void LtvDatabase::setCurrentServerConnectionConfig(PluginCall& call) {
  const auto givenId = call.getString("id");
  const auto refreshToken = call.getString("refreshToken");
  const std::string address = call.getString("address", "");
  const std::string username = call.getString("username", "");

  ServerConnectionConfig config;
  config.id = givenId ? *givenId : ltv::base64Encode(address + "@" + username);
  config.index = 0;
  config.name = address + " (" + username + ")";
  config.address = address;
  config.version = call.getString("version", "");
  config.userId = call.getString("userId", "");
  config.username = username;
  config.storedToken = call.getString("token", "");  // moves to the keychain once stored

  if (refreshToken && !refreshToken->empty()) {
    const bool secured = secureStorage.storeRefreshToken(config.id, *refreshToken);
    logInfo("Refresh token secured = " + trueOrFalse(secured));
  }

  Database::shared().setServerConnectionConfig(config);
  // When the store could not take it, the web application still gets the connection it set.
  const auto current = Store::serverConfig();
  call.resolve(serverConnectionConfigToDictionary(current ? *current : config));
}

void LtvDatabase::removeServerConnectionConfig(PluginCall& call) {
  const std::string id = call.getString("serverConnectionConfigId", "");
  secureStorage.removeRefreshToken(id);
  Database::shared().deleteServerConnectionConfig(id);
  call.resolve();
}

void LtvDatabase::getRefreshToken(PluginCall& call) {
  const std::string id = call.getString("serverConnectionConfigId", "");
  if (auto token = secureStorage.retrieveRefreshToken(id)) return call.resolve(Json{{"refreshToken", *token}});
  call.resolve();
}

void LtvDatabase::clearRefreshToken(PluginCall& call) {
  const std::string id = call.getString("serverConnectionConfigId", "");
  call.resolve(Json{{"success", secureStorage.removeRefreshToken(id)}});
}

void LtvDatabase::logout(PluginCall& call) {
  Database::shared().setServerConnectionConfigActiveIndex(std::nullopt);
  call.resolve();
}

void LtvDatabase::getDeviceData(PluginCall& call) { call.resolve(deviceData()); }

void LtvDatabase::updateDeviceSettings(PluginCall& call) {
  DeviceSettings settings;
  settings.disableAutoRewind = call.getBool("disableAutoRewind", false);
  settings.enableAltView = call.getBool("enableAltView", false);  // not the record's default
  settings.allowSeekingOnMediaControls = call.getBool("allowSeekingOnMediaControls", false);
  settings.jumpBackwardsTime = call.getInt("jumpBackwardsTime").value_or(10);
  settings.jumpForwardTime = call.getInt("jumpForwardTime").value_or(10);
  settings.lockOrientation = call.getString("lockOrientation", "NONE");
  settings.hapticFeedback = call.getString("hapticFeedback", "LIGHT");
  settings.languageCode = call.getString("languageCode", "en-us");
  settings.downloadUsingCellular = call.getString("downloadUsingCellular", "ALWAYS");
  settings.streamingUsingCellular = call.getString("streamingUsingCellular", "ALWAYS");
  settings.disableSleepTimerFadeOut = call.getBool("disableSleepTimerFadeOut", false);
  Database::shared().saveDeviceSettings(settings);
  call.resolve(deviceData());
}

Json LtvDatabase::deviceData() {
  auto& database = Database::shared();
  const auto configs = database.getServerConnectionConfigs();
  const auto active = database.getServerConnectionConfigActiveIndex();
  Json list = Json::array();
  Json lastId = nullptr;
  for (const auto& config : configs) {
    list.push_back(serverConnectionConfigToDictionary(config));
    if (active && lastId.is_null() && config.index == *active) lastId = config.id;
  }
  return Json{{"serverConnectionConfigs", std::move(list)},
              {"lastServerConnectionConfigId", std::move(lastId)},
              {"deviceSettings", deviceSettingsToDictionary(database.getDeviceSettings())}};
}
