#pragma once

#include <optional>
#include <string>

#include "platform/store/Record.hpp"

// The server's progress of one user on one item or episode. Numbers may arrive as numeric texts.
struct MediaProgress {
  std::string id;
  std::string userId;
  std::string libraryItemId;
  std::optional<std::string> episodeId;
  double duration = 0;     // seconds
  double progress = 0;     // fraction 0...1
  double currentTime = 0;  // seconds
  bool isFinished = false;
  std::optional<std::string> ebookLocation;
  std::optional<double> ebookProgress;  // fraction 0...1
  double lastUpdate = 0;                // milliseconds since 1970
  double startedAt = 0;                 // milliseconds since 1970
  std::optional<double> finishedAt;     // milliseconds since 1970

  bool operator==(const MediaProgress&) const = default;
  static const ltv::store::RecordType<MediaProgress>& recordType();
};
