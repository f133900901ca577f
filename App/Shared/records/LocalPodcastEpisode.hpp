#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/AudioFile.hpp"
#include "App/Shared/records/AudioTrack.hpp"
#include "App/Shared/records/Chapter.hpp"
#include "platform/store/Record.hpp"

// A downloaded episode as a stored object of its own. Kept in the schema so that stores that
// hold such objects still open; nothing creates, reads or writes one. Its JSON form is the id.
struct LocalPodcastEpisode : ltv::store::StoredObject {
  std::string id;
  std::int64_t index = 0;
  std::optional<std::string> episode;
  std::optional<std::string> episodeType;
  std::string title = "Unknown";
  std::optional<std::string> subtitle;
  std::optional<std::string> desc;
  std::optional<AudioFile> audioFile;
  std::optional<AudioTrack> audioTrack;
  std::vector<Chapter> chapters;
  double duration = 0;
  std::int64_t size = 0;
  std::optional<std::string> serverEpisodeId;

  LocalPodcastEpisode();

  static const ltv::store::RecordType<LocalPodcastEpisode>& recordType();
};
