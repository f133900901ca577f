/*
 * Describes Library to the store as an embedded record whose keys equal its member names. folders
 * is the only key coded tolerantly; id, name, icon and mediaType are coded as required. The type
 * is built on the first call and that one instance is returned afterwards.
 */
#include "App/Shared/records/Library.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<Library>& Library::recordType() {
  static const RecordType<Library> type{"Library",
                                        Kind::Embedded,
                                        {
                                            field("id", &Library::id, Coding::Required),
                                            field("name", &Library::name, Coding::Required),
                                            field("folders", &Library::folders, Coding::Tolerant),
                                            field("icon", &Library::icon, Coding::Required),
                                            field("mediaType", &Library::mediaType, Coding::Required),
                                        }};
  return type;
}
