#pragma once

#include <string>

#include "platform/store/Record.hpp"

// Name, extension, paths and size of one file on the server, as the server lists it. Two files
// are the same file when their paths are equal.
struct FileMetadata {
  std::string filename;
  std::string ext;
  std::string path;
  std::string relPath;
  double size = 0;  // bytes

  bool operator==(const FileMetadata&) const = default;
  static const ltv::store::RecordType<FileMetadata>& recordType();
};
