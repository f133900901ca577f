/*
 * Describes a Folder to the store as an embedded record with its id and full path, both coded as
 * Required.
 */
#include "App/Shared/records/Folder.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<Folder>& Folder::recordType() {
  // Built once as a function-local static and returned by reference.
  static const RecordType<Folder> type{"Folder",
                                       Kind::Embedded,
                                       {
                                           field("id", &Folder::id, Coding::Required),
                                           field("fullPath", &Folder::fullPath, Coding::Required),
                                       }};
  return type;
}
