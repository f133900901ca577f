/*
 * Field table for the embedded user record: id and username are Required, mediaProgress Tolerant,
 * each under its member's name. It is built once on the first call and returned by reference.
 */
#include "App/Shared/records/User.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<User>& User::recordType() {
  static const RecordType<User> type{"User",
                                     Kind::Embedded,
                                     {
                                         field("id", &User::id, Coding::Required),
                                         field("username", &User::username, Coding::Required),
                                         field("mediaProgress", &User::mediaProgress, Coding::Tolerant),
                                     }};
  return type;
}
