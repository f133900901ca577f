#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/store/Record.hpp"

// One downloaded file of a local library item, kept by its path relative to the documents folder.
struct LocalFile : ltv::store::StoredObject {
  std::string id;  // a new UUID text until the creator sets its own
  std::optional<std::string> filename;
  std::string _contentUrl;  // relative to the documents folder
  std::optional<std::string> mimeType;
  std::int64_t size = 0;  // bytes

  LocalFile();

  // The absolute file URL text of _contentUrl under the documents folder; makes that folder when
  // nothing exists there yet. None when the folder helper yields none.
  std::optional<std::string> contentUrl() const;

  static const ltv::store::RecordType<LocalFile>& recordType();
};
