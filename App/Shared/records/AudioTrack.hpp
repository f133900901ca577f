#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "App/Shared/records/FileMetadata.hpp"
#include "platform/store/Record.hpp"

// One playable track of an item, streamed from the server or, once downloaded, from its local file.
struct AudioTrack {
  std::optional<std::int64_t> index;
  std::optional<double> startOffset;  // seconds in the whole item; absent counts as 0
  double duration = 0;                // seconds
  std::optional<std::string> title;
  std::optional<std::string> contentUrl;  // path on the server, appended to its address
  std::string mimeType;
  std::optional<FileMetadata> metadata;
  std::optional<std::string> localFileId;
  // Position in the media's track list once linked to a local file (0 for an episode's track).
  std::optional<std::int64_t> serverIndex;

  bool operator==(const AudioTrack&) const = default;
  static const ltv::store::RecordType<AudioTrack>& recordType();
};
