/*
 * Describes a library item's media to the store as an embedded record whose twelve keys are all
 * coded tolerantly. Because of this, a book's tracks and a podcast's episodes decode into the same
 * type.
 */
#include "App/Shared/records/MediaType.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<MediaType>& MediaType::recordType() {
  // Keys equal the member names; adding a member without a field here drops it from the JSON
  // round-trip copies.
  static const RecordType<MediaType> type{
      "MediaType",
      Kind::Embedded,
      {
          field("libraryItemId", &MediaType::libraryItemId, Coding::Tolerant),
          field("metadata", &MediaType::metadata, Coding::Tolerant),
          field("coverPath", &MediaType::coverPath, Coding::Tolerant),
          field("tags", &MediaType::tags, Coding::Tolerant),
          field("audioFiles", &MediaType::audioFiles, Coding::Tolerant),
          field("ebookFile", &MediaType::ebookFile, Coding::Tolerant),
          field("chapters", &MediaType::chapters, Coding::Tolerant),
          field("tracks", &MediaType::tracks, Coding::Tolerant),
          field("size", &MediaType::size, Coding::Tolerant),
          field("duration", &MediaType::duration, Coding::Tolerant),
          field("episodes", &MediaType::episodes, Coding::Tolerant),
          field("autoDownloadEpisodes", &MediaType::autoDownloadEpisodes, Coding::Tolerant),
      }};
  return type;
}
