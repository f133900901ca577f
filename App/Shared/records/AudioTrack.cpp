/*
 * Registers AudioTrack with the store as an embedded record whose nine fields are keyed by its
 * member names, with duration and mimeType coded as Required and the other seven as Tolerant.
 */
#include "App/Shared/records/AudioTrack.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<AudioTrack>& AudioTrack::recordType() {
  // Built once, on the first call, as a function-local static. The field names are the keys under
  // which the record is written and read, so a renamed key no longer matches data written under
  // the old one.
  static const RecordType<AudioTrack> type{"AudioTrack",
                                           Kind::Embedded,
                                           {
                                               field("index", &AudioTrack::index, Coding::Tolerant),
                                               field("startOffset", &AudioTrack::startOffset, Coding::Tolerant),
                                               field("duration", &AudioTrack::duration, Coding::Required),
                                               field("title", &AudioTrack::title, Coding::Tolerant),
                                               field("contentUrl", &AudioTrack::contentUrl, Coding::Tolerant),
                                               field("mimeType", &AudioTrack::mimeType, Coding::Required),
                                               field("metadata", &AudioTrack::metadata, Coding::Tolerant),
                                               field("localFileId", &AudioTrack::localFileId, Coding::Tolerant),
                                               field("serverIndex", &AudioTrack::serverIndex, Coding::Tolerant),
                                           }};
  return type;
}
