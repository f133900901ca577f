#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/store/Record.hpp"

// One chapter of an item: it covers the times from start up to, not including, end.
struct Chapter {
  std::int64_t id = 0;
  double start = 0;  // seconds in the whole item
  double end = 0;
  std::optional<std::string> title;

  bool operator==(const Chapter&) const = default;
  static const ltv::store::RecordType<Chapter>& recordType();
};
