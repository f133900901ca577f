/*
 * Describes the server's progress to the store as an embedded record. The ids and isFinished are
 * coded as required, episodeId tolerantly and ebookLocation as present or absent. The numeric keys
 * go through readNumberOrText, or readOptionalNumberOrText for ebookProgress and finishedAt, so a
 * numeric text decodes as a number.
 */
#include "App/Shared/records/MediaProgress.hpp"

#include "App/Shared/records/NumberOrText.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<MediaProgress>& MediaProgress::recordType() {
  // duration, progress, currentTime, lastUpdate and startedAt take the non-optional reader.
  static const RecordType<MediaProgress> type{
      "MediaProgress",
      Kind::Embedded,
      {
          field("id", &MediaProgress::id, Coding::Required),
          field("userId", &MediaProgress::userId, Coding::Required),
          field("libraryItemId", &MediaProgress::libraryItemId, Coding::Required),
          field("episodeId", &MediaProgress::episodeId, Coding::Tolerant),
          field("duration", &MediaProgress::duration, readNumberOrText),
          field("progress", &MediaProgress::progress, readNumberOrText),
          field("currentTime", &MediaProgress::currentTime, readNumberOrText),
          field("isFinished", &MediaProgress::isFinished, Coding::Required),
          field("ebookLocation", &MediaProgress::ebookLocation, Coding::PresentOrAbsent),
          field("ebookProgress", &MediaProgress::ebookProgress, readOptionalNumberOrText),
          field("lastUpdate", &MediaProgress::lastUpdate, readNumberOrText),
          field("startedAt", &MediaProgress::startedAt, readNumberOrText),
          field("finishedAt", &MediaProgress::finishedAt, readOptionalNumberOrText),
      }};
  return type;
}
