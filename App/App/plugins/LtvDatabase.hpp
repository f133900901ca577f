#pragma once

// The database plug-in: what the native layer keeps for the web application (server connections
// and their tokens, device settings, downloaded items and their local progress), and the start of
// the local sync with the server.

#include "App/Shared/util/SecureStorage.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/shell/Plugin.hpp"

class LtvDatabase : public ltv::shell::Plugin {
 public:
  LtvDatabase();

 private:
  void setCurrentServerConnectionConfig(ltv::shell::PluginCall& call);
  void removeServerConnectionConfig(ltv::shell::PluginCall& call);
  void getRefreshToken(ltv::shell::PluginCall& call);
  void clearRefreshToken(ltv::shell::PluginCall& call);
  void logout(ltv::shell::PluginCall& call);
  void getDeviceData(ltv::shell::PluginCall& call);
  void updateDeviceSettings(ltv::shell::PluginCall& call);

  // The answer of "getDeviceData", read anew.
  static ltv::Json deviceData();

  SecureStorage secureStorage;
};
