#pragma once

#include <optional>
#include <string>

#include "platform/store/Record.hpp"

// An author of an item as the server lists it.
struct Author {
  std::string id;
  std::string name = "Unknown";
  std::optional<std::string> coverPath;

  bool operator==(const Author&) const = default;
  static const ltv::store::RecordType<Author>& recordType();
};
