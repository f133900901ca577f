#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/LibraryFile.hpp"
#include "App/Shared/records/MediaProgress.hpp"
#include "App/Shared/records/MediaType.hpp"
#include "platform/store/Record.hpp"

// A library item as the server describes it, with the current user's progress on it. Stored only
// as the item a playback session plays, so it has no key of its own.
struct LibraryItem : ltv::store::StoredObject {
  std::string id;
  std::string ino;
  std::string libraryId;
  std::string folderId;
  std::string path;
  std::string relPath;
  bool isFile = true;
  std::int64_t mtimeMs = 0;
  std::int64_t ctimeMs = 0;
  std::int64_t birthtimeMs = 0;
  std::int64_t addedAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> lastScan;
  std::optional<std::string> scanVersion;
  bool isMissing = false;
  bool isInvalid = false;
  std::string mediaType;  // "book" or "podcast"
  std::optional<MediaType> media;
  std::vector<LibraryFile> libraryFiles;
  std::optional<MediaProgress> userMediaProgress;

  static const ltv::store::RecordType<LibraryItem>& recordType();
};
