#pragma once

#include <optional>
#include <string>

#include "App/Shared/records/FileMetadata.hpp"
#include "platform/store/Record.hpp"

struct LocalFile;

// The ebook file of an item's media and, once downloaded, the link to its local file.
struct EBookFile {
  std::string ino;
  std::optional<FileMetadata> metadata;
  std::string ebookFormat;                 // "epub", "pdf", ...
  std::optional<std::string> _contentUrl;  // relative to the documents folder
  std::optional<std::string> localFileId;

  // The absolute file URL text of _contentUrl under the documents folder; makes that folder when
  // nothing exists there yet.
  std::optional<std::string> contentUrl() const;

  void setLocalFile(const LocalFile& localFile);
  std::string mimeType() const;

  bool operator==(const EBookFile&) const = default;
  static const ltv::store::RecordType<EBookFile>& recordType();
};
