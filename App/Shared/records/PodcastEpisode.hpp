#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/AudioFile.hpp"
#include "App/Shared/records/AudioTrack.hpp"
#include "App/Shared/records/Chapter.hpp"
#include "platform/store/Record.hpp"

// One episode of a podcast. Its JSON form also carries the id as "serverEpisodeId", never read.
struct PodcastEpisode {
  std::string id;  // the episode's id on the server
  std::optional<std::int64_t> index;
  std::optional<std::string> episode;  // the episode's number, as text
  std::optional<std::string> episodeType;
  std::string title = "Unknown";
  std::optional<std::string> subtitle;
  std::optional<std::string> desc;  // JSON key "description"
  std::optional<AudioFile> audioFile;
  std::optional<AudioTrack> audioTrack;
  std::vector<Chapter> chapters;
  std::optional<double> duration;    // seconds
  std::optional<std::int64_t> size;  // bytes

  bool operator==(const PodcastEpisode&) const = default;
  static const ltv::store::RecordType<PodcastEpisode>& recordType();
};
