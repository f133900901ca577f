#pragma once

// The file-system plug-in: deletes downloaded content (a whole local item with its folder, or one
// of its files). Folder selection and scanning are not offered here.

#include "platform/shell/Plugin.hpp"

class LtvFileSystem : public ltv::shell::Plugin {
 public:
  LtvFileSystem();

 private:
  void selectFolder(ltv::shell::PluginCall& call);
  void checkFolderPermission(ltv::shell::PluginCall& call);
  void scanFolder(ltv::shell::PluginCall& call);
  void removeFolder(ltv::shell::PluginCall& call);
  void removeLocalLibraryItem(ltv::shell::PluginCall& call);
  void scanLocalLibraryItem(ltv::shell::PluginCall& call);
  void deleteItem(ltv::shell::PluginCall& call);
  void deleteTrackFromItem(ltv::shell::PluginCall& call);
};
