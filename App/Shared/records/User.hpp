#pragma once

#include <string>
#include <vector>

#include "App/Shared/records/MediaProgress.hpp"
#include "platform/store/Record.hpp"

// The server's current user with their progress records.
struct User {
  std::string id;
  std::string username;
  std::vector<MediaProgress> mediaProgress;

  bool operator==(const User&) const = default;
  static const ltv::store::RecordType<User>& recordType();
};
