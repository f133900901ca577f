#pragma once

#include <cstdint>
#include <optional>

#include "platform/store/Record.hpp"

// Which server connection is active: the one whose index equals this one; none means none is.
// The store holds at most one.
struct ServerConnectionConfigActiveIndex : ltv::store::StoredObject {
  std::optional<std::int64_t> index;

  static const ltv::store::RecordType<ServerConnectionConfigActiveIndex>& recordType();
};
