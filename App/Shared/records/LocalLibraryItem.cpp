/*
 * Gives a local item its id, its absolute URLs, its total duration and its episode lookup, and
 * describes it to the store. Both URL getters turn the stored relative path into an absolute one
 * through itemDownloadUrlText. The computed contentUrl and coverContentUrl fields call these
 * getters, so the absolute form is produced only when the item is encoded.
 */
#include "App/Shared/records/LocalLibraryItem.hpp"

#include "App/Shared/util/Files.hpp"
#include "platform/foundation/Uuid.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

LocalLibraryItem::LocalLibraryItem() : id("local_" + ltv::newUuid()) {}

std::optional<std::string> LocalLibraryItem::contentUrl() const { return itemDownloadUrlText(_contentUrl); }

std::optional<std::string> LocalLibraryItem::coverContentUrl() const { return itemDownloadUrlText(_coverContentUrl); }

// No media counts as 0 seconds; tracks of 30.5 and 60 seconds give 90.5, and a podcast without
// top-level tracks gives 0.
double LocalLibraryItem::getDuration() const {
  if (!media) return 0;
  double total = 0;
  for (const auto& track : media->tracks) total += track.duration;
  return total;
}

std::optional<PodcastEpisode> LocalLibraryItem::getPodcastEpisode(const std::optional<std::string>& episodeId) const {
  // Any media type other than "podcast", absent media or an absent id gives none. The first
  // episode with a matching id is returned, so a duplicate after it is never reached.
  if (mediaType != "podcast" || !media || !episodeId) return std::nullopt;
  for (const auto& episode : media->episodes)
    if (episode.id == *episodeId) return episode;
  return std::nullopt;
}

const RecordType<LocalLibraryItem>& LocalLibraryItem::recordType() {
  using Item = LocalLibraryItem;
  // id is the primary key and libraryItemId is the only indexed field.
  static const RecordType<Item> type{
      "LocalLibraryItem",
      Kind::Stored,
      {
          field("id", &Item::id, Coding::Required).primaryKey(),
          field("basePath", &Item::basePath, Coding::Required),
          stored("_contentUrl", &Item::_contentUrl),
          computed<Item>("contentUrl", [](const Item& item) { return item.contentUrl(); }),
          field("isInvalid", &Item::isInvalid, Coding::Required),
          field("mediaType", &Item::mediaType, Coding::Required),
          field("media", &Item::media, Coding::Tolerant),
          field("localFiles", &Item::localFiles, Coding::Tolerant),
          stored("_coverContentUrl", &Item::_coverContentUrl),
          computed<Item>("coverContentUrl", [](const Item& item) { return item.coverContentUrl(); }),
          field("isLocal", &Item::isLocal, Coding::Required),
          field("serverConnectionConfigId", &Item::serverConnectionConfigId, Coding::Tolerant),
          field("serverAddress", &Item::serverAddress, Coding::Tolerant),
          field("serverUserId", &Item::serverUserId, Coding::Tolerant),
          field("libraryItemId", &Item::libraryItemId, Coding::Tolerant).indexed(),
      }};
  return type;
}
