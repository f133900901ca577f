/*
 * Holds one server library with its folders; its record type is defined in Library.cpp.
 */
#pragma once

#include <string>
#include <vector>

#include "App/Shared/records/Folder.hpp"
#include "platform/store/Record.hpp"

// A library of the server.
struct Library {
  std::string id;
  std::string name = "Unknown";
  std::vector<Folder> folders;
  std::string icon;
  std::string mediaType;

  bool operator==(const Library&) const = default;
  static const ltv::store::RecordType<Library>& recordType();
};
