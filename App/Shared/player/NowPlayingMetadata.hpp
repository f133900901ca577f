#pragma once

#include <optional>
#include <string>

// What the now-playing information shows of the item a session plays.
struct NowPlayingMetadata {
  std::string id;      // the playback session's id
  std::string itemId;  // the server library item's id
  std::string title;
  std::optional<std::string> author;
  bool isLocal = false;  // the session plays a downloaded item
};
