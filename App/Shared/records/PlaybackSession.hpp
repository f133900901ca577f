#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/AudioTrack.hpp"
#include "App/Shared/records/Chapter.hpp"
#include "App/Shared/records/LibraryItem.hpp"
#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/Metadata.hpp"
#include "platform/store/Record.hpp"

// The device as sessions describe it to the server: "deviceId", "manufacturer", "model" and
// "clientVersion", each absent when the machine has no such value.
using DeviceInfoMap = std::map<std::string, std::optional<std::string>>;

// The JSON object of a device map: its keys in the order above, an absent value as null.
ltv::Json deviceInfoJson(const DeviceInfoMap& info);

// One listening session: a server item or a local one, its tracks and chapters, how it is played
// and where playback stands. Times are seconds from the start of the whole item; timestamps are
// milliseconds since 1970.
struct PlaybackSession : ltv::store::StoredObject {
  // How the tracks are played: the server chooses one of the first three.
  static constexpr std::int64_t kDirectPlay = 0;
  static constexpr std::int64_t kLocal = 3;

  std::string id;
  std::optional<std::string> userId;
  std::optional<std::string> libraryItemId;  // the item's id on the server
  std::optional<std::string> episodeId;
  std::string mediaType;  // "book" or "podcast"
  std::optional<Metadata> mediaMetadata;
  std::vector<Chapter> chapters;
  std::optional<std::string> displayTitle;
  std::optional<std::string> displayAuthor;
  std::optional<std::string> coverPath;  // a server path, or a file URL text for a local session
  double duration = 0;
  std::int64_t playMethod = kDirectPlay;
  std::optional<double> startedAt;
  std::optional<double> updatedAt;
  double timeListening = 0;
  std::vector<AudioTrack> audioTracks;
  double currentTime = 0;
  std::optional<LibraryItem> libraryItem;
  std::optional<LocalLibraryItem> localLibraryItem;
  std::optional<std::string> serverConnectionConfigId;
  std::optional<std::string> serverAddress;
  bool isActiveSession = true;
  double serverUpdatedAt = 0;  // the last progress report to the server

  // The id of the session's local media progress: the local item's id, with "-" and the episode
  // id for an episode; none for a server session.
  std::optional<std::string> localMediaProgressId() const;
  // The sum of the track durations.
  double totalDuration() const;
  // The first chapter that holds currentTime (its end belongs to the next one).
  std::optional<Chapter> currentChapter() const;
  // This device, as of now.
  static DeviceInfoMap deviceInfo();

  static const ltv::store::RecordType<PlaybackSession>& recordType();
};
