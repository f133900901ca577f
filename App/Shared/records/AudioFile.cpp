/*
 * Describes an AudioFile to the store as an embedded record, with ino coded as Required and index
 * and metadata as Tolerant.
 */
#include "App/Shared/records/AudioFile.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<AudioFile>& AudioFile::recordType() {
  // A function-local static, so it is built once on the first call and returned by reference to
  // every caller.
  static const RecordType<AudioFile> type{"AudioFile",
                                          Kind::Embedded,
                                          {
                                              field("index", &AudioFile::index, Coding::Tolerant),
                                              field("ino", &AudioFile::ino, Coding::Required),
                                              field("metadata", &AudioFile::metadata, Coding::Tolerant),
                                          }};
  return type;
}
