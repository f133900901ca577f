#pragma once

// The database plug-in: what the native layer keeps for the web application (server connections
// and their tokens, device settings, downloaded items and their local progress), and the start of
// the local sync with the server.

#include "App/Shared/util/SecureStorage.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/shell/Plugin.hpp"
#include "platform/shell/WeakSelf.hpp"

class LtvDatabase : public ltv::shell::Plugin {
 public:
  LtvDatabase();
  ~LtvDatabase() override;

  // Installs the server client's token-event hook, which reaches this plug-in only while it lives.
  void load() override;

 private:
  void setCurrentServerConnectionConfig(ltv::shell::PluginCall& call);
  void removeServerConnectionConfig(ltv::shell::PluginCall& call);
  void getRefreshToken(ltv::shell::PluginCall& call);
  void clearRefreshToken(ltv::shell::PluginCall& call);
  void logout(ltv::shell::PluginCall& call);
  void getDeviceData(ltv::shell::PluginCall& call);
  void getLocalLibraryItems(ltv::shell::PluginCall& call);
  void getLocalLibraryItem(ltv::shell::PluginCall& call);
  void getLocalLibraryItemByLId(ltv::shell::PluginCall& call);
  void getLocalLibraryItemsInFolder(ltv::shell::PluginCall& call);
  void getAllLocalMediaProgress(ltv::shell::PluginCall& call);
  void removeLocalMediaProgress(ltv::shell::PluginCall& call);
  void syncLocalSessionsWithServer(ltv::shell::PluginCall& call);
  void syncServerMediaProgressWithLocalMediaProgress(ltv::shell::PluginCall& call);
  void updateLocalMediaProgressFinished(ltv::shell::PluginCall& call);
  void updateDeviceSettings(ltv::shell::PluginCall& call);
  void updateLocalEbookProgress(ltv::shell::PluginCall& call);

  // The answer of "getDeviceData", read anew.
  static ltv::Json deviceData();

  SecureStorage secureStorage;
  // What the token hook holds.
  ltv::shell::WeakSelf<LtvDatabase> weakSelf_{this};
};
