#pragma once

#include <memory>
#include <optional>
#include <string>

#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/MediaProgress.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/records/PodcastEpisode.hpp"
#include "platform/store/Record.hpp"
#include "platform/store/Store.hpp"

// The listening progress of a downloaded item or of one of its episodes, kept to be reconciled
// with the server's. Its id is the local item's id, with "-" and the episode id for an episode.
// Timestamps are milliseconds since 1970.
struct LocalMediaProgress : ltv::store::StoredObject {
  std::string id;
  std::string localLibraryItemId;
  std::optional<std::string> localEpisodeId;
  double duration = 0;     // seconds
  double progress = 0;     // fraction played; not a number while the duration is 0
  double currentTime = 0;  // seconds
  bool isFinished = false;
  std::optional<std::string> ebookLocation;
  std::optional<double> ebookProgress;
  double lastUpdate = 0;
  double startedAt = 0;  // 0 until listening starts
  std::optional<double> finishedAt;
  std::optional<std::string> serverConnectionConfigId;
  std::optional<std::string> serverAddress;
  std::optional<std::string> serverUserId;
  std::optional<std::string> libraryItemId;  // the item's id on the server
  std::optional<std::string> episodeId;      // the episode's id on the server

  LocalMediaProgress() = default;
  // A new record for the item, or for its episode.
  LocalMediaProgress(const LocalLibraryItem& item, const std::optional<PodcastEpisode>& episode);
  // A new record that takes the server's progress.
  LocalMediaProgress(const LocalLibraryItem& item, const std::optional<PodcastEpisode>& episode,
                     const MediaProgress& serverProgress);

  // The changes below run inside the caller's write transaction.
  void setFinished(bool finished);
  // The session's position over its tracks' total; finished from 99 %. A quotient that is not a
  // finite number (no track time) is kept as not a number and is never finished.
  void updateFromPlaybackSession(const PlaybackSession& session);
  // Takes the server's values unconditionally: the caller decides which is newer.
  void updateFromServerMediaProgress(const MediaProgress& serverProgress);
  void updateEbookProgress(const std::string& location, double progress);

  // The stored record with that id; else, for a stored local item of that id, a new record for
  // it (and its episode, when it has one of that id) added in the open write transaction. A new
  // record whose id is taken already gives the stored one. None without a local item.
  static std::optional<LocalMediaProgress> fetchOrCreateLocalMediaProgressInWrite(
      const std::optional<std::string>& progressId, const std::optional<std::string>& localLibraryItemId,
      const std::optional<std::string>& localEpisodeId, ltv::store::Transaction& tx);
  // The same in a write transaction of its own on the default store; throws the store's error.
  static std::optional<LocalMediaProgress> fetchOrCreateLocalMediaProgress(
      const std::optional<std::string>& progressId, const std::optional<std::string>& localLibraryItemId,
      const std::optional<std::string>& localEpisodeId);

  static const ltv::store::RecordType<LocalMediaProgress>& recordType();
};
