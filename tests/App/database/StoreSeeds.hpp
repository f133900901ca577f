/*
 * Builds records for tests that go through the store. put writes any record through Store::open()
 * in a single write transaction. connectTo registers a server connection through the Database
 * singleton. The other helpers return LocalLibraryItem, LocalMediaProgress and PlaybackSession
 * values, and a server progress Json, which the caller can change before storing them with put.
 * Only put and connectTo touch shared state; the rest only build values.
 */
#pragma once

// Records that the database plug-in and the local sync find in the store, written as the
// downloader and the player would leave them.

#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/store/Store.hpp"

namespace ltv::test {

// Takes the record by value, so a temporary from the builders below can be passed straight in, and
// adds it inside one write transaction.
template <class T>
void put(T record) {
  store::Store::open()->write([&](store::Transaction& tx) { tx.add(record); });
}

// A connection to the address, made current; answers its id.
inline std::string connectTo(const std::string& address, const std::string& id = "server-a",
                             const std::string& token = "access-a") {
  // Only id, address and token vary. The index is always 0, so two calls with different ids build
  // two configs with the same index.
  ServerConnectionConfig config;
  config.id = id;
  config.index = 0;
  config.address = address;
  config.name = address + " (listener)";
  config.storedToken = token;
  Database::shared().setServerConnectionConfig(config);
  return id;
}

// A downloaded item of the server; a podcast when it has episodes.
inline LocalLibraryItem localItem(const std::string& id, const std::optional<std::string>& serverId,
                                  const std::string& libraryItemId, const std::vector<std::string>& episodeIds = {}) {
  LocalLibraryItem item;
  item.id = id;
  // The media type follows from the episode list alone: an empty list gives "book" and any entry
  // gives "podcast".
  item.mediaType = episodeIds.empty() ? "book" : "podcast";
  item.serverConnectionConfigId = serverId;
  item.libraryItemId = libraryItemId;
  MediaType media;
  media.libraryItemId = libraryItemId;
  for (const auto& episodeId : episodeIds) {
    PodcastEpisode episode;
    episode.id = episodeId;
    // Each episode gets a fixed 600-second duration. media.libraryItemId mirrors the item's, so
    // both levels name the same server item.
    episode.duration = 600;
    media.episodes.push_back(episode);
  }
  item.media = media;
  return item;
}

inline LocalMediaProgress localProgress(const std::string& id, const std::optional<std::string>& serverId,
                                        const std::optional<std::string>& libraryItemId,
                                        const std::optional<std::string>& episodeId, double lastUpdate) {
  LocalMediaProgress progress;
  progress.id = id;
  // The local item id is the part of the progress id before the first '-': "local1-e1" gives
  // "local1". With no '-', find returns npos and substr keeps the whole id.
  progress.localLibraryItemId = id.substr(0, id.find('-'));
  // The one episode id fills both the local and the server episode field.
  progress.localEpisodeId = episodeId;
  progress.serverConnectionConfigId = serverId;
  progress.libraryItemId = libraryItemId;
  progress.episodeId = episodeId;
  // Duration 1000 and currentTime 100 agree with progress 0.1. Only lastUpdate differs between
  // calls.
  progress.duration = 1000;
  progress.currentTime = 100;
  progress.progress = 0.1;
  progress.lastUpdate = lastUpdate;
  return progress;
}

// A book session with the local play method. Only the id, the server and the active flag vary;
// currentTime is always 42.
inline PlaybackSession session(const std::string& id, const std::optional<std::string>& serverId, bool active) {
  PlaybackSession s;
  s.id = id;
  s.mediaType = "book";
  s.displayTitle = "Title of " + id;
  s.playMethod = PlaybackSession::kLocal;
  s.serverConnectionConfigId = serverId;
  s.isActiveSession = active;
  s.currentTime = 42;
  return s;
}

// The server's progress record as "api/me" carries it.
inline Json serverProgress(const std::string& libraryItemId, const std::optional<std::string>& episodeId,
                           double lastUpdate, double currentTime) {
  // progress is derived from currentTime over the fixed duration 1000, so currentTime 250 gives
  // 0.25. A missing episode id becomes JSON null instead of being left out.
  return Json{{"id", "progress-" + libraryItemId},
              {"userId", "user-1"},
              {"libraryItemId", libraryItemId},
              {"episodeId", episodeId ? Json(*episodeId) : Json()},
              {"duration", 1000},
              {"progress", currentTime / 1000},
              {"currentTime", currentTime},
              {"isFinished", false},
              {"ebookLocation", nullptr},
              {"ebookProgress", nullptr},
              {"lastUpdate", lastUpdate},
              {"startedAt", 1000},
              {"finishedAt", nullptr}};
}

}  // namespace ltv::test
