#pragma once

#include <optional>
#include <string>

#include "App/Shared/records/FileMetadata.hpp"
#include "platform/store/Record.hpp"

// One file of a library item.
struct LibraryFile {
  std::string ino;  // the server's inode id, opaque
  std::optional<FileMetadata> metadata;

  bool operator==(const LibraryFile&) const = default;
  static const ltv::store::RecordType<LibraryFile>& recordType();
};
