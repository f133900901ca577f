/*
 * Answers the web application's file-system calls: six of them only log their arguments and reply
 * unavailable, while deleteItem and deleteTrackFromItem remove downloaded content. Both open a
 * store and build a FilesInUse view of the other local items and downloads, passing the item's own
 * id, and remove only the files and LocalFile records that view does not report as used.
 * deleteItem removes the files first and then, for a managed item only, the records in one write.
 * deleteTrackFromItem does its lookup, file removal and record update inside a single store write
 * and answers with the updated item.
 */
#include "App/App/plugins/LtvFileSystem.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "App/Shared/records/DownloadItem.hpp"
#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/DownloadPaths.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Files.hpp"
#include "App/Shared/util/FilesInUse.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/store/Store.hpp"

namespace fs = std::filesystem;
using ltv::Json;
using ltv::shell::PluginCall;
using ltv::store::Transaction;

namespace {

constexpr const char* kNotAvailable = "Not available on iOS";

// An absent argument is logged as "UNSET", so a missing one can be told apart from an empty one.
std::string unsetOr(const std::optional<std::string>& value) { return value.value_or("UNSET"); }
std::string trueOrFalse(bool value) { return value ? "true" : "false"; }

// The item's own folder directly under the documents folder, made when missing; throws.
fs::path folderOf(const LocalLibraryItem& item) {
  // Any failure here throws; deleteItem catches it and answers success false.
  if (!item._contentUrl) throw std::runtime_error("the local item " + item.id + " has no folder");
  // The name is checked with isSafePathComponent before itemDownloadFolder resolves it, so an
  // unchecked name never reaches the removal.
  if (!isSafePathComponent(*item._contentUrl))
    throw std::runtime_error("the folder \"" + *item._contentUrl + "\" is not one of the documents folder");
  auto folder = itemDownloadFolder(*item._contentUrl);
  if (!folder) throw std::runtime_error("the folder \"" + *item._contentUrl + "\" cannot be resolved");
  return *folder;
}

// Removes the item's folder, or, when other items use some of it, the item's files that they don't.
void removeItemFiles(const LocalLibraryItem& item, const FilesInUse& others) {
  const fs::path folder = folderOf(item);
  const std::string& name = *item._contentUrl;
  // When no other item uses anything under this folder, the whole folder goes at once, including
  // files the item does not list.
  if (!others.useSomethingIn(name)) {
    fs::remove_all(folder);
    return;
  }
  // Otherwise only the item's listed track files and its cover are candidates.
  std::vector<std::string> paths;
  for (const auto& file : item.localFiles) paths.push_back(file._contentUrl);
  if (item._coverContentUrl) paths.push_back(*item._coverContentUrl);
  // A listed path outside the item's folder is skipped, so removal never reaches beyond that
  // folder; a path another item uses keeps its file.
  for (const auto& path : paths)
    if (isInItemFolder(name, path) && !others.usePath(path)) fs::remove_all(documentsDirectory() / path);
}

// LocalFile records another item links stay in the store; the item's own record is always removed.
void removeRecords(Transaction& tx, const LocalLibraryItem& item, const FilesInUse& others) {
  for (const auto& file : item.localFiles)
    if (!others.linkFile(file.id)) tx.remove(file);
  tx.remove(item);
}

}  // namespace

// Each JavaScript method name calls the private member of the same name on this instance.
LtvFileSystem::LtvFileSystem() : Plugin("LtvFileSystemPlugin", "LtvFileSystem") {
  addMethod("selectFolder", [this](PluginCall& c) { selectFolder(c); });
  addMethod("checkFolderPermission", [this](PluginCall& c) { checkFolderPermission(c); });
  addMethod("scanFolder", [this](PluginCall& c) { scanFolder(c); });
  addMethod("removeFolder", [this](PluginCall& c) { removeFolder(c); });
  addMethod("removeLocalLibraryItem", [this](PluginCall& c) { removeLocalLibraryItem(c); });
  addMethod("scanLocalLibraryItem", [this](PluginCall& c) { scanLocalLibraryItem(c); });
  addMethod("deleteItem", [this](PluginCall& c) { deleteItem(c); });
  addMethod("deleteTrackFromItem", [this](PluginCall& c) { deleteTrackFromItem(c); });
}

void LtvFileSystem::selectFolder(PluginCall& call) {
  logInfo("Select Folder for media type " + unsetOr(call.getString("mediaType")));
  call.unavailable(kNotAvailable);
}

void LtvFileSystem::checkFolderPermission(PluginCall& call) {
  logInfo("checkFolderPermission for folder " + unsetOr(call.getString("folderUrl")));
  call.unavailable(kNotAvailable);
}

void LtvFileSystem::scanFolder(PluginCall& call) {
  logInfo("scanFolder " + unsetOr(call.getString("folderId")) +
          " | Force Probe = " + trueOrFalse(call.getBool("forceAudioProbe", false)));
  call.unavailable(kNotAvailable);
}

void LtvFileSystem::removeFolder(PluginCall& call) {
  logInfo("removeFolder " + unsetOr(call.getString("folderId")));
  call.unavailable(kNotAvailable);
}

void LtvFileSystem::removeLocalLibraryItem(PluginCall& call) {
  logInfo("removeLocalLibraryItem " + unsetOr(call.getString("localLibraryItemId")));
  call.unavailable(kNotAvailable);
}

void LtvFileSystem::scanLocalLibraryItem(PluginCall& call) {
  logInfo("scanLocalLibraryItem " + unsetOr(call.getString("localLibraryItemId")) +
          " | Force Probe = " + trueOrFalse(call.getBool("forceAudioProbe", false)));
  call.unavailable(kNotAvailable);
}

void LtvFileSystem::deleteItem(PluginCall& call) {
  // Without an id, or with no local item for it, nothing is removed and the answer is success
  // false.
  const auto id = call.getString("id");
  logInfo("deleteItem " + unsetOr(id) + " url " + withoutQuery(unsetOr(call.getString("contentUrl"))));
  bool success = false;
  if (id) {
    if (auto item = Database::shared().getLocalLibraryItem(*id)) {
      try {
        auto store = ltv::store::Store::open();
        // The item's own id is passed in, so the item's own use of its files does not keep them.
        const FilesInUse others(store->objects<LocalLibraryItem>(), store->objects<DownloadItem>(), item->id,
                                std::nullopt);
        removeItemFiles(*item, others);
        // An item that is not managed keeps its records; only its files are removed.
        if (item->isManaged()) store->write([&](Transaction& tx) { removeRecords(tx, *item, others); });
        success = true;
      } catch (const std::exception& e) {
        logError(std::string("Failed to delete ") + e.what());
      }
    }
  }
  call.resolve(Json{{"success", success}});
}

void LtvFileSystem::deleteTrackFromItem(PluginCall& call) {
  const auto id = call.getString("id");
  const auto trackLocalFileId = call.getString("trackLocalFileId");
  logInfo("deleteTrackFromItem " + unsetOr(id) + " track file " + unsetOr(trackLocalFileId));
  std::optional<Json> answer;
  if (id && trackLocalFileId) {
    try {
      auto store = ltv::store::Store::open();
      // Returning early from the lambda leaves the item unchanged and answer empty, so the call
      // answers success false.
      store->write([&](Transaction& tx) {
        auto item = tx.store().object<LocalLibraryItem>(*id);
        if (!item) return;
        auto file = std::ranges::find(item->localFiles, *trackLocalFileId, &LocalFile::id);
        if (file == item->localFiles.end()) return;
        const FilesInUse others(tx.store().objects<LocalLibraryItem>(), tx.store().objects<DownloadItem>(), item->id,
                                std::nullopt);
        try {
          // A file outside its item's folder, or one whose path cannot be resolved, is logged and
          // left, and no record is touched.
          if (!item->_contentUrl || !isInItemFolder(*item->_contentUrl, file->_contentUrl))
            throw std::runtime_error("the file \"" + file->_contentUrl + "\" is not in its item's folder");
          // A file another item uses stays on disk, but the track is still taken off this item.
          if (!others.usePath(file->_contentUrl)) {
            auto path = itemDownloadFolder(file->_contentUrl);
            if (!path) throw std::runtime_error("the file \"" + file->_contentUrl + "\" cannot be resolved");
            fs::remove_all(*path);
          }
        } catch (const std::exception& e) {
          logError(std::string("Failed to delete ") + e.what());
          return;
        }
        if (!others.linkFile(file->id)) tx.remove(*file);
        item->localFiles.erase(file);
        // For a podcast, the episode whose audio track used the removed file goes too, so no
        // episode points at a file that is gone.
        if (item->mediaType == "podcast" && item->media) {
          auto& episodes = item->media->episodes;
          auto episode = std::ranges::find_if(episodes, [&](const PodcastEpisode& e) {
            return e.audioTrack && e.audioTrack->localFileId == *trackLocalFileId;
          });
          if (episode != episodes.end()) episodes.erase(episode);
        }
        tx.update(*item);
        // A failure to build the dictionary is logged but the update still stands; the answer is
        // then success false.
        try {
          answer = toDictionary(*item);
        } catch (const std::exception& e) {
          logError(std::string("Failed to delete ") + e.what());
        }
      });
    } catch (const std::exception& e) {
      logError(std::string("Failed to delete ") + e.what());
      // A failing write drops any answer built inside it, since its update may not have been
      // stored.
      answer.reset();
    }
  }
  // Success answers with the whole updated item, not with a success flag.
  if (answer) return call.resolve(std::move(*answer));
  call.resolve(Json{{"success", false}});
}
