/*
 * Builds a download record from a library item and a server connection, answers whether all its
 * parts are done or none has failed, and deletes it together with its parts. It also describes the
 * record to the store, with id as the primary key and libraryItemId indexed.
 */
#include "App/Shared/records/DownloadItem.hpp"

#include <algorithm>

#include "platform/store/Fields.hpp"

using namespace ltv::store;

// Copies the item's progress and media, and the connection's id, address and user id; id and
// libraryItemId both start as the item's id.
DownloadItem::DownloadItem(const LibraryItem& libraryItem, const std::optional<std::string>& episodeId,
                           const ServerConnectionConfig& server)
    : id(libraryItem.id),
      libraryItemId(libraryItem.id),
      userMediaProgress(libraryItem.userMediaProgress),
      serverConnectionConfigId(server.id),
      serverAddress(server.address),
      serverUserId(server.userId),
      mediaType(libraryItem.mediaType),
      media(libraryItem.media) {
  // The title stays absent when either the media or its metadata is absent.
  if (media && media->metadata) itemTitle = media->metadata->title;
  // Presence alone counts: an empty episode id still gives the hyphen.
  if (episodeId) {
    // For item "abc" and episode "7" the id becomes "abc-7", while libraryItemId keeps "abc".
    id = *id + "-" + *episodeId;
    this->episodeId = episodeId;
  }
}

bool DownloadItem::allPartsCompleted() const {
  return std::ranges::all_of(downloadItemParts, [](const DownloadItemPart& p) { return p.completed; });
}

// Also true when there are no parts, since none_of over an empty list holds.
bool DownloadItem::noPartFailed() const {
  return std::ranges::none_of(downloadItemParts, [](const DownloadItemPart& p) { return p.failed; });
}

void DownloadItem::deleteFromStore(Transaction& tx) const {
  if (!isManaged()) return;
  // The parts are removed before the record, while the record still lists them.
  for (const auto& part : downloadItemParts) tx.remove(part);
  tx.remove(*this);
}

const RecordType<DownloadItem>& DownloadItem::recordType() {
  using D = DownloadItem;
  static const RecordType<D> type{"DownloadItem",
                                  Kind::Stored,
                                  {
                                      field("id", &D::id, Coding::Tolerant).primaryKey(),
                                      field("libraryItemId", &D::libraryItemId, Coding::Tolerant).indexed(),
                                      field("episodeId", &D::episodeId, Coding::Tolerant),
                                      stored("userMediaProgress", &D::userMediaProgress),
                                      field("serverConnectionConfigId", &D::serverConnectionConfigId, Coding::Tolerant),
                                      field("serverAddress", &D::serverAddress, Coding::Tolerant),
                                      field("serverUserId", &D::serverUserId, Coding::Tolerant),
                                      field("mediaType", &D::mediaType, Coding::Tolerant),
                                      field("itemTitle", &D::itemTitle, Coding::Tolerant),
                                      stored("media", &D::media),
                                      field("downloadItemParts", &D::downloadItemParts, Coding::Tolerant).queried(),
                                  }};
  return type;
}
