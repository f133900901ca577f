/*
 * Implements the database plug-in's methods. Each one reads its arguments from the call, works on
 * the shared Database, the secure token storage or the store, and answers the call. Local progress
 * changes go through a helper that fetches or creates the record in one write and changes it in a
 * second. In `load`, the server client's token events are forwarded as listener events through a
 * weak reference, which the destructor ends. Most failures resolve with no data or with an "error"
 * key; only three methods reject: removing local progress, syncing server progress and starting
 * the local session sync.
 */
#include "App/App/plugins/LtvDatabase.hpp"

#include <functional>
#include <optional>

#include "App/Shared/player/PlayerHandler.hpp"
#include "App/Shared/records/DeviceSettings.hpp"
#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/records/MediaProgress.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/NumberText.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"

using ltv::Json;
using ltv::shell::PluginCall;
using ltv::store::Transaction;
using ltv::sys::printToConsole;

namespace {

// Gives the text used in log lines.
std::string trueOrFalse(bool value) { return value ? "true" : "false"; }

// The record's dictionary, or the empty text when it cannot be coded.
Json dictionaryOrEmptyText(const LocalMediaProgress& progress) {
  try {
    return toDictionary(progress);
  } catch (const std::exception&) {
    // An empty JSON string, so the answer still has its "localMediaProgress" key rather than
    // losing it.
    return "";
  }
}

// The item's local progress, made when there is none, then changed in a write of its own; none
// when the item is not stored. Throws the store's errors.
std::optional<LocalMediaProgress> changeLocalMediaProgress(const std::optional<std::string>& progressId,
                                                           const std::optional<std::string>& localLibraryItemId,
                                                           const std::optional<std::string>& localEpisodeId,
                                                           const std::function<void(LocalMediaProgress&)>& change) {
  std::optional<LocalMediaProgress> progress;
  auto store = ltv::store::Store::open();
  // The first write fetches or creates the record, and a created record is committed before
  // `change` runs.
  store->write([&](Transaction& tx) {
    progress =
        LocalMediaProgress::fetchOrCreateLocalMediaProgressInWrite(progressId, localLibraryItemId, localEpisodeId, tx);
  });
  // No record could be found or made, so no second write happens and the empty optional goes back.
  if (!progress) return progress;
  // The caller's change and the update run in one write on the same object that is returned. An
  // exception from `change` or the store leaves this function for the caller to catch.
  store->write([&](Transaction& tx) {
    change(*progress);
    tx.update(*progress);
  });
  return progress;
}

// The server progress in its JSON form, for the log.
std::string describe(const MediaProgress& progress) {
  try {
    return ltv::store::encodeJson(progress).dump();
  } catch (const std::exception&) {
    return "MediaProgress";  // a number JSON cannot write
  }
}

}  // namespace

// Each name is the method the web application calls, bound to the member of the same name.
LtvDatabase::LtvDatabase() : Plugin("LtvDatabasePlugin", "LtvDatabase") {
  addMethod("setCurrentServerConnectionConfig", [this](PluginCall& c) { setCurrentServerConnectionConfig(c); });
  addMethod("removeServerConnectionConfig", [this](PluginCall& c) { removeServerConnectionConfig(c); });
  addMethod("getRefreshToken", [this](PluginCall& c) { getRefreshToken(c); });
  addMethod("clearRefreshToken", [this](PluginCall& c) { clearRefreshToken(c); });
  addMethod("logout", [this](PluginCall& c) { logout(c); });
  addMethod("getDeviceData", [this](PluginCall& c) { getDeviceData(c); });
  addMethod("getLocalLibraryItems", [this](PluginCall& c) { getLocalLibraryItems(c); });
  addMethod("getLocalLibraryItem", [this](PluginCall& c) { getLocalLibraryItem(c); });
  addMethod("getLocalLibraryItemByLId", [this](PluginCall& c) { getLocalLibraryItemByLId(c); });
  addMethod("getLocalLibraryItemsInFolder", [this](PluginCall& c) { getLocalLibraryItemsInFolder(c); });
  addMethod("getAllLocalMediaProgress", [this](PluginCall& c) { getAllLocalMediaProgress(c); });
  addMethod("removeLocalMediaProgress", [this](PluginCall& c) { removeLocalMediaProgress(c); });
  addMethod("syncServerMediaProgressWithLocalMediaProgress",
            [this](PluginCall& c) { syncServerMediaProgressWithLocalMediaProgress(c); });
  addMethod("syncLocalSessionsWithServer", [this](PluginCall& c) { syncLocalSessionsWithServer(c); });
  addMethod("updateLocalMediaProgressFinished", [this](PluginCall& c) { updateLocalMediaProgressFinished(c); });
  addMethod("updateDeviceSettings", [this](PluginCall& c) { updateDeviceSettings(c); });
  addMethod("updateLocalEbookProgress", [this](PluginCall& c) { updateLocalEbookProgress(c); });
}

// Ended first, so the token hook installed in `load` no longer reaches this object once
// destruction starts.
LtvDatabase::~LtvDatabase() { weakSelf_.end(); }

void LtvDatabase::load() {
  // An event from the client becomes a listener event with the same name and data.
  ApiClient::setTokenRefreshListener([weak = weakSelf_.ref()](const std::string& event, const Json& data) {
    weak.with([&](LtvDatabase& plugin) { plugin.notifyListeners(event, data); });
  });
}

void LtvDatabase::setCurrentServerConnectionConfig(PluginCall& call) {
  const auto givenId = call.getString("id");
  const auto refreshToken = call.getString("refreshToken");
  const std::string address = call.getString("address", "");
  const std::string username = call.getString("username", "");

  ServerConnectionConfig config;
  // With no given id, the id comes from address and username. For example, address "a" and user
  // "u" give the Base64 of "a@u", so the same pair gets the same id each time.
  config.id = givenId ? *givenId : ltv::base64Encode(address + "@" + username);
  config.index = 0;
  config.name = address + " (" + username + ")";
  config.address = address;
  config.version = call.getString("version", "");
  config.userId = call.getString("userId", "");
  config.username = username;
  config.storedToken = call.getString("token", "");  // moves to the keychain once stored

  // An empty refresh token is not stored. A failure to store it is only logged, and the connection
  // is saved anyway, keyed by the same id.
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
  // A missing argument gives an empty id, which is still passed to both calls. The token removal's
  // result is not checked.
  secureStorage.removeRefreshToken(id);
  Database::shared().deleteServerConnectionConfig(id);
  call.resolve();
}

void LtvDatabase::getRefreshToken(PluginCall& call) {
  const std::string id = call.getString("serverConnectionConfigId", "");
  // Resolves with no data, rather than rejecting, when no token is stored for that id.
  if (auto token = secureStorage.retrieveRefreshToken(id)) return call.resolve(Json{{"refreshToken", *token}});
  call.resolve();
}

void LtvDatabase::clearRefreshToken(PluginCall& call) {
  const std::string id = call.getString("serverConnectionConfigId", "");
  // "success" is the removal's own result.
  call.resolve(Json{{"success", secureStorage.removeRefreshToken(id)}});
}

void LtvDatabase::logout(PluginCall& call) {
  // Only the active index is cleared; configs and tokens stay. `deviceData` then reports a null
  // "lastServerConnectionConfigId".
  Database::shared().setServerConnectionConfigActiveIndex(std::nullopt);
  call.resolve();
}

void LtvDatabase::getDeviceData(PluginCall& call) { call.resolve(deviceData()); }

void LtvDatabase::getLocalLibraryItems(PluginCall& call) {
  // A failure resolves with no data at all, not with an empty list.
  Json list = Json::array();
  try {
    for (const auto& item : Database::shared().getLocalLibraryItems()) list.push_back(toDictionary(item));
  } catch (const std::exception& e) {
    logError("error reading local library items " + std::string(e.what()));
    printToConsole(e.what());
    return call.resolve();
  }
  call.resolve(Json{{"value", std::move(list)}});
}

void LtvDatabase::getLocalLibraryItem(PluginCall& call) {
  const std::string id = call.getString("id", "");
  auto item = Database::shared().getLocalLibraryItem(id);
  // An unknown id resolves with no data.
  if (!item) return call.resolve();
  try {
    call.resolve(toDictionary(*item));
  } catch (const std::exception& e) {
    logError("error reading local library item[" + id + "] " + e.what());
    printToConsole(e.what());
    call.resolve();
  }
}

void LtvDatabase::getLocalLibraryItemByLId(PluginCall& call) {
  // Looks up by the server's library item id, not the local one.
  auto item = Database::shared().getLocalLibraryItemByServerId(call.getString("libraryItemId", ""));
  if (!item) return call.resolve();
  try {
    call.resolve(toDictionary(*item));
  } catch (const std::exception& e) {
    logError("error while readling local library items: " + std::string(e.what()));
    call.resolve();
  }
}

// Always answers with an empty list.
void LtvDatabase::getLocalLibraryItemsInFolder(PluginCall& call) { call.resolve(Json{{"value", Json::array()}}); }

void LtvDatabase::getAllLocalMediaProgress(PluginCall& call) {
  Json list = Json::array();
  try {
    for (const auto& progress : Database::shared().getAllLocalMediaProgress()) list.push_back(toDictionary(progress));
  } catch (const std::exception&) {
    logError("Error while loading local media progress");
    // Dropped so a list that was only partly built is not sent.
    list = Json::array();
  }
  call.resolve(Json{{"value", std::move(list)}});
}

void LtvDatabase::removeLocalMediaProgress(PluginCall& call) {
  const auto id = call.getString("localMediaProgressId");
  // Rejects only when the id is missing. Removing an unknown id is not checked here.
  if (!id) return call.reject("localMediaProgressId not specificed");
  Database::shared().removeLocalMediaProgress(*id);
  call.resolve();
}

void LtvDatabase::syncServerMediaProgressWithLocalMediaProgress(PluginCall& call) {
  // All arguments are read first. A missing or undecodable server progress is rejected before the
  // ids are checked.
  const auto server = getJson<MediaProgress>(call, "mediaProgress");
  const auto localLibraryItemId = call.getString("localLibraryItemId");
  const auto localEpisodeId = call.getString("localEpisodeId");
  const auto localMediaProgressId = call.getString("localMediaProgressId");
  if (!server) return call.reject("serverMediaProgress not specified");
  // Either id is enough; the episode id is optional.
  if (!localLibraryItemId && !localMediaProgressId)
    return call.reject("localLibraryItemId or localMediaProgressId must be specified");
  try {
    // Unlike the helper above, the fetch or create happens outside a write, and the server's
    // values go in through a separate write.
    auto local =
        LocalMediaProgress::fetchOrCreateLocalMediaProgress(localMediaProgressId, localLibraryItemId, localEpisodeId);
    if (!local) return call.reject("Local media progress not found or created");
    logInfo("Saving local media progress " + describe(*server));
    ltv::store::Store::open()->write([&](Transaction& tx) {
      local->updateFromServerMediaProgress(*server);
      tx.update(*local);
    });
    call.resolve(toDictionary(*local));
  } catch (const std::exception& e) {
    // A failure in the fetch, the write or the encoding rejects with the exception attached.
    call.reject("Failed to sync media progress", std::nullopt, &e);
    logError("Failed to sync: " + std::string(e.what()));
    printToConsole(e.what());
  }
}

void LtvDatabase::syncLocalSessionsWithServer(PluginCall& call) {
  const bool isFirstSync = call.getBool("isFirstSync", false);
  logInfo("Starting syncLocalSessionsWithServer isFirstSync=" + trueOrFalse(isFirstSync));
  // Rejects at once when no server connection is current.
  if (!Store::serverConfig()) return call.reject("syncLocalSessionsWithServer not connected to server");
  // The answer only says that the sync has run; it reports through the log.
  ltv::dispatch::detachTask([call, isFirstSync]() mutable {
    ApiClient::syncLocalSessionsWithServer(isFirstSync);
    call.resolve();
  });
}

void LtvDatabase::updateLocalMediaProgressFinished(PluginCall& call) {
  const auto localLibraryItemId = call.getString("localLibraryItemId");
  const auto localEpisodeId = call.getString("localEpisodeId");
  const bool isFinished = call.getBool("isFinished", false);
  // The progress id is the item id plus "-" and the episode id. For example, "li1" and "ep2" give
  // "li1-ep2"; with no item id, it starts empty.
  std::string progressId = localLibraryItemId.value_or("");
  if (localEpisodeId) progressId += "-" + *localEpisodeId;
  logInfo(progressId + ": isFinished=" + trueOrFalse(isFinished));

  std::optional<LocalMediaProgress> progress;
  try {
    // Failures resolve with an "error" key instead of rejecting.
    progress = changeLocalMediaProgress(progressId, localLibraryItemId, localEpisodeId,
                                        [&](LocalMediaProgress& p) { p.setFinished(isFinished); });
    if (!progress) return call.resolve(Json{{"error", "Library Item not found"}});
  } catch (const std::exception& e) {
    printToConsole(e.what());
    return call.resolve(Json{{"error", "Failed to mark as complete"}});
  }

  Json answer{{"local", true}, {"server", false}, {"localMediaProgress", dictionaryOrEmptyText(*progress)}};
  const auto current = Store::serverConfig();
  // The server is told only when the progress belongs to the current connection and has a server
  // library item id; otherwise the local answer goes back now.
  if (!current || progress->serverConnectionConfigId != current->id || !progress->libraryItemId)
    return call.resolve(answer);
  answer["server"] = true;
  // The web application hears back once the server has (or has not) taken it.
  ApiClient::updateMediaProgress(*progress->libraryItemId, localEpisodeId, {{"isFinished", isFinished}},
                                 [call, answer](bool) mutable { call.resolve(answer); });
}

void LtvDatabase::updateDeviceSettings(PluginCall& call) {
  DeviceSettings settings;
  // Every field is rebuilt from the call, so an omitted setting is saved as the default given
  // here, not kept from the stored settings.
  settings.disableAutoRewind = call.getBool("disableAutoRewind", false);
  settings.enableAltView = call.getBool("enableAltView", false);  // not the record's default
  settings.allowSeekingOnMediaControls = call.getBool("allowSeekingOnMediaControls", false);
  // 10 when the key is absent or not an integer.
  settings.jumpBackwardsTime = call.getInt("jumpBackwardsTime").value_or(10);
  settings.jumpForwardTime = call.getInt("jumpForwardTime").value_or(10);
  settings.lockOrientation = call.getString("lockOrientation", "NONE");
  settings.hapticFeedback = call.getString("hapticFeedback", "LIGHT");
  settings.languageCode = call.getString("languageCode", "en-us");
  settings.downloadUsingCellular = call.getString("downloadUsingCellular", "ALWAYS");
  settings.streamingUsingCellular = call.getString("streamingUsingCellular", "ALWAYS");
  settings.disableSleepTimerFadeOut = call.getBool("disableSleepTimerFadeOut", false);
  Database::shared().saveDeviceSettings(settings);
  // New jump times and the seeking option reach the remote commands at once.
  if (auto player = PlayerHandler::player()) player->setupRemoteTransportControls();
  // Answers with the full device data read anew, including the settings just saved.
  call.resolve(deviceData());
}

void LtvDatabase::updateLocalEbookProgress(PluginCall& call) {
  const auto localLibraryItemId = call.getString("localLibraryItemId");
  const std::string location = call.getString("ebookLocation", "");
  // A missing progress is stored as 0.
  const double ebookProgress = call.getDouble("ebookProgress").value_or(0);
  logInfo(localLibraryItemId.value_or("Unknown") + ": ebookLocation=" + location +
          " ebookProgress=" + ltv::formatDouble(ebookProgress));

  std::optional<LocalMediaProgress> progress;
  try {
    // The item id serves as both progress id and item id with no episode, matching the id
    // `updateLocalMediaProgressFinished` builds for an item without an episode.
    progress = changeLocalMediaProgress(localLibraryItemId, localLibraryItemId, std::nullopt,
                                        [&](LocalMediaProgress& p) { p.updateEbookProgress(location, ebookProgress); });
    // An item that is not stored resolves with an "error" key.
    if (!progress) return call.resolve(Json{{"error", "Library Item not found"}});
  } catch (const std::exception& e) {
    printToConsole(e.what());
    return call.resolve(Json{{"error", "Failed to update ebook progress"}});
  }
  call.resolve(Json{{"localMediaProgress", dictionaryOrEmptyText(*progress)}});
}

Json LtvDatabase::deviceData() {
  auto& database = Database::shared();
  const auto configs = database.getServerConnectionConfigs();
  const auto active = database.getServerConnectionConfigActiveIndex();
  Json list = Json::array();
  Json lastId = nullptr;
  for (const auto& config : configs) {
    list.push_back(serverConnectionConfigToDictionary(config));
    // The first config whose index equals the active one wins. For example, active 1 with configs
    // at indexes 0 and 1 gives the second config's id; with no active index it stays null.
    if (active && lastId.is_null() && config.index == *active) lastId = config.id;
  }
  return Json{{"serverConnectionConfigs", std::move(list)},
              {"lastServerConnectionConfigId", std::move(lastId)},
              {"deviceSettings", deviceSettingsToDictionary(database.getDeviceSettings())}};
}
