#pragma once

#include <string>

#include "platform/store/Record.hpp"

// One folder of a server library.
struct Folder {
  std::string id;
  std::string fullPath;

  bool operator==(const Folder&) const = default;
  static const ltv::store::RecordType<Folder>& recordType();
};
