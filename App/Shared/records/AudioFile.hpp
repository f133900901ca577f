#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "App/Shared/records/FileMetadata.hpp"
#include "platform/store/Record.hpp"

// One audio file of an item on the server. A track finds its file by equal metadata paths.
struct AudioFile {
  std::optional<std::int64_t> index;
  std::string ino;  // the server's inode id, used in its file URLs
  std::optional<FileMetadata> metadata;

  bool operator==(const AudioFile&) const = default;
  static const ltv::store::RecordType<AudioFile>& recordType();
};
