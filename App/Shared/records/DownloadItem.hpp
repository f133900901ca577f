#pragma once

#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/DownloadItemPart.hpp"
#include "App/Shared/records/LibraryItem.hpp"
#include "App/Shared/records/MediaProgress.hpp"
#include "App/Shared/records/MediaType.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "platform/store/Record.hpp"
#include "platform/store/Store.hpp"

// A download in progress: a whole library item, or one podcast episode, with one part per file.
// Its parts are stored objects of their own, deleted with it by deleteFromStore.
struct DownloadItem : ltv::store::StoredObject {
  std::optional<std::string> id;  // the item's id, with "-" and the episode's id for an episode
  std::optional<std::string> libraryItemId;
  std::optional<std::string> episodeId;
  std::optional<MediaProgress> userMediaProgress;  // not in the JSON form
  std::optional<std::string> serverConnectionConfigId;
  std::optional<std::string> serverAddress;
  std::optional<std::string> serverUserId;
  std::optional<std::string> mediaType;
  std::optional<std::string> itemTitle;
  std::optional<MediaType> media;  // not in the JSON form
  std::vector<DownloadItemPart> downloadItemParts;

  DownloadItem() = default;
  // A download of the item, or of its episode when an episode id is given, on that connection.
  DownloadItem(const LibraryItem& libraryItem, const std::optional<std::string>& episodeId,
               const ServerConnectionConfig& server);

  // True for no parts.
  bool allPartsCompleted() const;
  bool noPartFailed() const;
  // Removes the parts, then the record, from the store of the caller's write transaction; a
  // record that no store holds is left alone.
  void deleteFromStore(ltv::store::Transaction& tx) const;

  static const ltv::store::RecordType<DownloadItem>& recordType();
};
