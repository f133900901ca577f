/*
 * Describes a Chapter to the store as an embedded record, with id, start and end coded as Required
 * and only title as Tolerant.
 */
#include "App/Shared/records/Chapter.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<Chapter>& Chapter::recordType() {
  // start and end are seconds in the whole item, so a chapter from 60 to 120 covers 60 up to but
  // not including 120.
  static const RecordType<Chapter> type{"Chapter",
                                        Kind::Embedded,
                                        {
                                            field("id", &Chapter::id, Coding::Required),
                                            field("start", &Chapter::start, Coding::Required),
                                            field("end", &Chapter::end, Coding::Required),
                                            field("title", &Chapter::title, Coding::Tolerant),
                                        }};
  return type;
}
