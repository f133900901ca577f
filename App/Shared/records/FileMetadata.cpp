/*
 * Describes FileMetadata to the store as an embedded record whose five fields are all coded as
 * Required.
 */
#include "App/Shared/records/FileMetadata.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<FileMetadata>& FileMetadata::recordType() {
  // The defaulted operator== compares all five members, even though the path alone is what marks
  // two listings as the same file.
  static const RecordType<FileMetadata> type{"FileMetadata",
                                             Kind::Embedded,
                                             {
                                                 field("filename", &FileMetadata::filename, Coding::Required),
                                                 field("ext", &FileMetadata::ext, Coding::Required),
                                                 field("path", &FileMetadata::path, Coding::Required),
                                                 field("relPath", &FileMetadata::relPath, Coding::Required),
                                                 field("size", &FileMetadata::size, Coding::Required),
                                             }};
  return type;
}
