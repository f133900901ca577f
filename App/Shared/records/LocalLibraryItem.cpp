#include "App/Shared/records/LocalLibraryItem.hpp"

#include "App/Shared/util/Files.hpp"
#include "platform/foundation/Uuid.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

namespace {

std::optional<std::string> documentsFileUrl(const std::optional<std::string>& relativePath) {
  if (!relativePath) return std::nullopt;
  auto url = itemDownloadFolder(*relativePath);
  if (!url) return std::nullopt;
  return fileUrlText(*url);
}

ltv::Json textOrNull(const std::optional<std::string>& text) {
  return text ? ltv::Json(*text) : ltv::Json(nullptr);
}

}  // namespace

LocalLibraryItem::LocalLibraryItem() : id("local_" + ltv::newUuid()) {}

std::optional<std::string> LocalLibraryItem::contentUrl() const { return documentsFileUrl(_contentUrl); }

std::optional<std::string> LocalLibraryItem::coverContentUrl() const {
  return documentsFileUrl(_coverContentUrl);
}

double LocalLibraryItem::getDuration() const {
  if (!media) return 0;
  double total = 0;
  for (const auto& track : media->tracks) total += track.duration;
  return total;
}

std::optional<PodcastEpisode> LocalLibraryItem::getPodcastEpisode(
    const std::optional<std::string>& episodeId) const {
  if (mediaType != "podcast" || !media || !episodeId) return std::nullopt;
  for (const auto& episode : media->episodes)
    if (episode.id == *episodeId) return episode;
  return std::nullopt;
}

const RecordType<LocalLibraryItem>& LocalLibraryItem::recordType() {
  using Item = LocalLibraryItem;
  static const RecordType<Item> type{"LocalLibraryItem", Kind::Stored, {
      field("id", &Item::id, Coding::Required).primaryKey(),
      field("basePath", &Item::basePath, Coding::Required),
      stored("_contentUrl", &Item::_contentUrl),
      computed<Item>("contentUrl", [](const Item& item) { return textOrNull(item.contentUrl()); }),
      field("isInvalid", &Item::isInvalid, Coding::Required),
      field("mediaType", &Item::mediaType, Coding::Required),
      field("media", &Item::media, Coding::Tolerant),
      field("localFiles", &Item::localFiles, Coding::Tolerant),
      stored("_coverContentUrl", &Item::_coverContentUrl),
      computed<Item>("coverContentUrl", [](const Item& item) { return textOrNull(item.coverContentUrl()); }),
      field("isLocal", &Item::isLocal, Coding::Required),
      field("serverConnectionConfigId", &Item::serverConnectionConfigId, Coding::Tolerant),
      field("serverAddress", &Item::serverAddress, Coding::Tolerant),
      field("serverUserId", &Item::serverUserId, Coding::Tolerant),
      field("libraryItemId", &Item::libraryItemId, Coding::Tolerant).indexed(),
  }};
  return type;
}
