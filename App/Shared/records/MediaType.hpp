#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/AudioFile.hpp"
#include "App/Shared/records/AudioTrack.hpp"
#include "App/Shared/records/Chapter.hpp"
#include "App/Shared/records/EBookFile.hpp"
#include "App/Shared/records/Metadata.hpp"
#include "App/Shared/records/PodcastEpisode.hpp"
#include "platform/store/Record.hpp"

// The media of a library item: a book's files, tracks and chapters, or a podcast's episodes.
// Every key is read tolerantly, so only a value that is not an object fails to decode; copies are
// made by a JSON round trip, so the coding is also the copying rule.
struct MediaType {
  std::optional<std::string> libraryItemId;
  std::optional<Metadata> metadata;
  std::optional<std::string> coverPath;
  std::vector<std::string> tags;
  std::vector<AudioFile> audioFiles;
  std::optional<EBookFile> ebookFile;
  std::vector<Chapter> chapters;
  std::vector<AudioTrack> tracks;
  std::optional<std::int64_t> size;  // bytes
  std::optional<double> duration;    // seconds
  std::vector<PodcastEpisode> episodes;
  std::optional<bool> autoDownloadEpisodes;

  bool operator==(const MediaType&) const = default;
  static const ltv::store::RecordType<MediaType>& recordType();
};
