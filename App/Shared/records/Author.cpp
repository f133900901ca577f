/*
 * Describes an Author to the store as an embedded record, with id and name coded as Required and
 * coverPath as Tolerant.
 */
#include "App/Shared/records/Author.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<Author>& Author::recordType() {
  // Static, so it is built on first use and the same description is shared by every caller.
  static const RecordType<Author> type{"Author",
                                       Kind::Embedded,
                                       {
                                           field("id", &Author::id, Coding::Required),
                                           field("name", &Author::name, Coding::Required),
                                           field("coverPath", &Author::coverPath, Coding::Tolerant),
                                       }};
  return type;
}
