/*
 * Describes LibraryFile to the store as an embedded record; both of its keys, ino and metadata,
 * are coded as required.
 */
#include "App/Shared/records/LibraryFile.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<LibraryFile>& LibraryFile::recordType() {
  // Built once on the first call, like the other record types, and shared afterwards.
  static const RecordType<LibraryFile> type{"LibraryFile",
                                            Kind::Embedded,
                                            {
                                                field("ino", &LibraryFile::ino, Coding::Required),
                                                field("metadata", &LibraryFile::metadata, Coding::Required),
                                            }};
  return type;
}
