#pragma once

// How far the listener has got: the player's time recorded in its session, in the local media
// progress of a downloaded item, and on the server, at most once per serverSyncInterval unless
// playback stops. Static operations; every write is a transaction of its own that reads the
// record afresh.
//
// Listening time is a ledger: the session's timeListening holds what was listened and not yet
// reported. A sync adds the seconds the engine measured for it; a report takes the whole amount
// in the write that decides to send it, and a report that fails gives it back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "App/Shared/records/PlaybackSession.hpp"

class AudioPlayer;

class PlayerProgress {
 public:
  PlayerProgress() = delete;

  // The engine a sync is for, as it was when the sync was started, and the sync's place among
  // the syncs started (0: none), so that one started earlier never writes over a later one's
  // time when it gets to the store last.
  struct Origin {
    std::string sessionId;
    std::weak_ptr<const AudioPlayer> player;
    std::uint64_t order = 0;
  };

  // Starts syncFromPlayer as a task of its own for that engine's session (what the engine does
  // on play, on pause, at the end of the queue and every 15 seconds of playback).
  // `listened`: the seconds of play since the engine's previous sync (0 without play progress).
  // `order`: where the sync stands among the session's writes, taken before its time was read;
  // 0 takes the next.
  static void startSync(const AudioPlayer& player, double currentTime, double listened, bool isStopping,
                        std::uint64_t order = 0);
  // The place of a sync whose time is read now, for startSync.
  static std::uint64_t nextSyncOrder();
  // The place of a stop whose time is read now, for startSync (which takes one for a stop given
  // none): what the syncs made before it have not reported, it reports.
  static std::uint64_t nextStopOrder(const std::string& sessionId);
  // Waits on the calling thread; never fails. Runs inside the background task
  // "LTV:syncFromPlayer". The listening time is always recorded; the time only by the engine's
  // own syncs and the stopping one of an engine destroyed meanwhile (its last position).
  static void syncFromPlayer(const Origin& origin, double currentTime, double listened, bool isStopping);

  // The steps of a sync; each throws the store's error.
  // Adds the listening time and, unless a later sync wrote first, writes the time and the update
  // time; answers the session as written, none without a session or a time or when a later sync
  // wrote first.
  static std::optional<PlaybackSession> updateLocalSessionFromPlayer(const std::string& sessionId, double listened,
                                                                     double currentTime, std::uint64_t order = 0);
  // For a downloaded item's session: its local media progress, "Local progress saved to the
  // database" and the local-progress notification.
  static void updateLocalMediaProgressFromSession(const std::string& sessionId);
  // Reports the session to the connection it was started on when due (always when not
  // rate-limited); nothing while that connection is gone, nor when a stop made after the sync in
  // place `order` reports it. A stop's report goes once the listening time of the syncs started
  // before it is in the store. An accepted report of an inactive session deletes it, unless it
  // was written to since.
  static void updateServerFromSession(const PlaybackSession& session, bool rateLimitSync, std::uint64_t order = 0);

  // Inside a write transaction that sets the session's time by other means (a seek into another
  // track, the end of the queue): the syncs started before it write no time into that session.
  // Answers the write's place; a stop's (the end of the queue) is the place of its sync, and the
  // syncs before it leave their report to that one.
  static std::uint64_t supersedeEarlierSyncs(const std::string& sessionId, bool isStop = false);

  // Seconds between two rate-limited reports, and between the engine's periodic syncs; in
  // low-power mode reports go out at the longer interval.
  static constexpr double reportInterval = 15;
  static constexpr double lowPowerReportInterval = 60;
  // The interval the last server step used; set by each server step.
  static double serverSyncInterval();

  // Waits until the syncs started so far have finished (on the main thread, the main loop keeps
  // running meanwhile, since the server's answers arrive there).
  static void waitForPendingSyncs();
  // For the end of the process: the reports still waiting for their answer failed, so their
  // listening time goes back into their sessions; an answer that comes later changes nothing.
  static void returnUnansweredReports();
};
