/*
 * Registers the optional index as the primary key and only property of the record that marks the
 * active connection.
 */
#include "App/Shared/records/ServerConnectionConfigActiveIndex.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<ServerConnectionConfigActiveIndex>& ServerConnectionConfigActiveIndex::recordType() {
  static const RecordType<ServerConnectionConfigActiveIndex> type{
      "ServerConnectionConfigActiveIndex",
      Kind::Stored,
      {
          stored("index", &ServerConnectionConfigActiveIndex::index).primaryKey(),
      }};
  return type;
}
