// A finished download becomes a local library item: its files, the server's item and the user's
// progress of it are stored, and the web application learns the end with what was made. One that
// cannot (a part failed, its file is gone, the store refuses) takes its moved files along.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "App/App/plugins/LtvDownloader.hpp"
#include "App/App/plugins/LtvDownloaderPartFiles.hpp"
#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/DaoExtensions.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/DownloadPaths.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Files.hpp"
#include "App/Shared/util/FilesInUse.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/store/Store.hpp"

namespace fs = std::filesystem;
using ltv::Json;
using ltv::store::Transaction;

namespace {

LocalFile localFileOf(const std::string& libraryItemId, const DownloadItemPart& part) {
  LocalFile file;
  const std::string filename = part.filename.value_or("");
  file.id = libraryItemId + "_" + ltv::base64Encode(filename);
  file.filename = part.filename;
  file.mimeType = filename == LtvDownloader::kCoverFileName ? std::optional<std::string>("image/jpg") : part.mimeType();
  file._contentUrl = part.destinationUri.value_or("");
  if (auto path = finishedFileOf(part)) file.size = fileSize(*path);
  return file;
}

template <class T>
bool addOrUpdateStored(T& record) {
  try {
    ltv::store::Store::open()->write([&](Transaction& tx) { addOrUpdate(tx, record); });
    return true;
  } catch (const std::exception& e) {
    LtvDownloader::logError(std::string("Failed to store the download's records: ") + e.what());
    return false;
  }
}

// A download that ends without a local item takes along the files it moved into place, unless a
// local item or another download holds them; then the item's folder, when it is left empty and
// nothing holds it.
void removeMovedFiles(const DownloadItem& download) {
  try {
    const auto inUse = FilesInUse::inStore(std::nullopt, download.id);
    std::optional<std::string> folder;
    for (const auto& part : download.downloadItemParts) {
      if (!part.moved || !part.destinationUri) continue;
      const std::string& destination = *part.destinationUri;
      folder = destination.substr(0, destination.find('/'));
      if (!isInItemFolder(*folder, destination) || inUse.usePath(destination)) continue;
      std::error_code ignored;
      fs::remove(documentsDirectory() / destination, ignored);
    }
    if (folder && isSafePathComponent(*folder) && !inUse.useSomethingIn(*folder)) {
      const fs::path path = documentsDirectory() / *folder;
      std::error_code ignored;
      if (fs::is_directory(path, ignored) && fs::is_empty(path, ignored)) fs::remove(path, ignored);
    }
  } catch (const std::exception& e) {
    LtvDownloader::logError(std::string("Failed to remove the files of a failed download: ") + e.what());
  }
}

// The download's local item, stored: a podcast's takes the new episode's files, any other item is
// made anew. None, after a log line, when the store cannot take it.
std::optional<LocalLibraryItem> storeLocalItem(const DownloadItem& download, const LibraryItem& item) {
  std::vector<LocalFile> files;
  std::optional<std::string> coverPath;
  for (const auto& part : download.downloadItemParts) {
    files.push_back(localFileOf(item.id, part));
    if (part.filename == LtvDownloader::kCoverFileName) coverPath = part.destinationUri;
  }

  auto existing = Database::shared().getLocalLibraryItemByServerId(item.id);
  if (existing && existing->mediaType == "podcast") {
    try {
      existing->addFiles(files, item);
      ltv::store::Store::open()->write([&](Transaction& tx) { tx.update(*existing); });
    } catch (const std::exception& e) {
      LtvDownloader::logError(std::string("Failed to store the download's records: ") + e.what());
      return std::nullopt;
    }
    return existing;
  }
  // The connection the download was made on stands in when none is current any more.
  ServerConnectionConfig server;
  if (auto current = ::Store::serverConfig()) {
    server = std::move(*current);
  } else {
    server.id = download.serverConnectionConfigId.value_or("");
    server.address = download.serverAddress.value_or("");
    server.userId = download.serverUserId.value_or("");
  }
  LocalLibraryItem localItem(item, item.id, server, files, coverPath);
  if (!addOrUpdateStored(localItem)) return std::nullopt;
  return localItem;
}

// The user's progress on the server, as the local item's. Without it the item still plays, from
// the start.
LocalMediaProgress storeLocalProgress(const DownloadItem& download, const LocalLibraryItem& localItem,
                                      const MediaProgress& serverProgress) {
  std::optional<PodcastEpisode> episode;
  if (download.episodeId && download.media) {
    auto found = std::ranges::find(download.media->episodes, *download.episodeId, &PodcastEpisode::id);
    if (found != download.media->episodes.end()) episode = *found;
  }
  LocalMediaProgress progress(localItem, episode, serverProgress);
  addOrUpdateStored(progress);
  return progress;
}

}  // namespace

void LtvDownloader::handleDownloadItemComplete(const DownloadItem& downloadItem) {
  Json data = Json::object();
  if (downloadItem.id) data["libraryItemId"] = *downloadItem.id;
  // A file that is gone (deleted meanwhile, or never moved) fails its part: nothing else may
  // take its place.
  DownloadItem snapshot = downloadItem;
  for (auto& part : snapshot.downloadItemParts) {
    if (part.failed || finishedFileOf(part)) continue;
    logError("The downloaded file " + part.filename.value_or("") + " is missing");
    part.failed = true;
  }
  // Ended without a local item: what it moved goes, and the web application learns the end.
  auto endWithout = [weak = weakSelf_.ref()](const DownloadItem& download, const Json& data) {
    removeMovedFiles(download);
    weak.with([&](LtvDownloader& plugin) { plugin.notifyListeners("onItemDownloadComplete", data); });
  };
  if (!snapshot.noPartFailed()) return endWithout(snapshot, data);

  ApiClient::getLibraryItemWithProgress(
      snapshot.libraryItemId.value_or(""), snapshot.episodeId,
      [weak = weakSelf_.ref(), snapshot, data = std::move(data), endWithout](std::optional<LibraryItem> item) mutable {
        if (!item) {
          logError("LibraryItem not found");
          return endWithout(snapshot, data);
        }
        auto localItem = storeLocalItem(snapshot, *item);
        if (!localItem) return endWithout(snapshot, data);
        try {
          data["localLibraryItem"] = toDictionary(*localItem);
        } catch (const std::exception&) {
        }

        if (item->userMediaProgress) {
          const auto progress = storeLocalProgress(snapshot, *localItem, *item->userMediaProgress);
          try {
            data["localMediaProgress"] = toDictionary(progress);
          } catch (const std::exception&) {
          }
        }
        weak.with([&](LtvDownloader& plugin) { plugin.notifyListeners("onItemDownloadComplete", data); });
      });
}
