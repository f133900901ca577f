#pragma once

// The playback engine: plays one stored playback session on the platform's queue player, one
// player item per playable track, with the queue kept on the track that holds the session's
// time. Times are book times (seconds from the start of the whole item); a track's item plays
// from the track's start offset. The engine keeps no copy of the session: every operation reads
// the stored one anew.
//
// Thread-safe: operations come from the plug-in's thread, the main thread and the engine's own
// queue, and the platform calls its observers on the thread of each change. The platform
// player's play, pause and seeks, the queue's rebuild and the fade-out's timer run on the main
// thread (at once when already there, else by a synchronous hop).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/Shared/player/AudioPlayerRateManager.hpp"
#include "App/Shared/player/PlayerStatus.hpp"
#include "App/Shared/records/AudioTrack.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/media/AudioSession.hpp"
#include "platform/media/Observation.hpp"
#include "platform/media/QueuePlayer.hpp"

class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
 public:
  // One platform item of the queue, with the index of the track it plays in the session.
  struct QueueItem {
    std::int64_t trackIndex;
    std::shared_ptr<ltv::media::PlayerItem> item;
  };

  // Builds the queue from the stored session. A session that cannot be read leaves the engine
  // uninitialized for good, as does one without a playable track; both post "player.failed".
  static std::shared_ptr<AudioPlayer> make(std::string sessionId, bool playWhenReady, float playbackRate);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  const std::string& sessionId() const { return sessionId_; }
  PlayerStatus status() const { return status_.load(); }
  bool playWhenReady() const { return playWhenReady_.load(); }
  AudioPlayerRateManager& rateManager() const { return *rateManager_; }
  std::int64_t currentTrackIndex() const { return currentTrackIndex_.load(); }
  const std::vector<QueueItem>& allPlayerItems() const { return allPlayerItems_; }

  // Pauses, empties the platform player, stops the fade-out and the sleep timer, and posts
  // "player.closed" and "player.sleep.ended". Nothing restarts a destroyed engine.
  void destroy();
  // Returns once the time observers' calls queued before it have run: a destroyed engine's last
  // call must not run on into the process's teardown.
  void waitForQueuedObserverCalls();
  // The track whose end (floored to the second) lies after the time, among the tracks that have
  // an item; the last such track for a later time; 0 without items or session.
  std::int64_t getItemIndexForTime(double time) const;
  // The asset of a track by the session's play method; none when no URL can be made for it.
  std::optional<ltv::media::UrlAsset> getAssetForTrack(const std::string& libraryItemId, const AudioTrack& track,
                                                       const std::string& inodeId) const;

  // Observers, audio-session notifications, remote commands and the now-playing update.
  void setupTimeObservers();
  void removeTimeObservers();
  void addAudioSessionObservers();
  void removeAudioSessionObservers();
  void setupRemoteTransportControls();
  void updateNowPlaying();
  // The chapter that holds the book time, which chapter mode shows; none outside the chapters.
  static const Chapter* chapterAt(const PlaybackSession& session, double time);
  // The audio session's notifications (AudioPlayerObservers.cpp), on the posting thread.
  void handleInteruption(const ltv::dispatch::Notification& notification);
  void handleRouteChange(const ltv::dispatch::Notification& notification);
  static bool hasHeadphones(const ltv::media::AudioRouteDescription& route);

  // The sleep timer (AudioPlayerSleepTimer.cpp): seconds of playback in time mode, a book time
  // in chapter mode; at most one mode at a time.
  std::optional<double> getSleepTimeRemaining() const;
  std::optional<double> sleepTimeRemaining() const;
  std::optional<double> sleepTimeChapterStopAt() const;
  void startSleepTimer(double seconds);
  void startChapterSleepTimer(std::optional<double> stopAt);
  void sleepTimerTick();
  void endSleepTimer();
  void removeChapterSleepTimer();
  // Ends either mode without pausing; a fade-out under way stops and the volume comes back.
  void cancelSleepTimer();
  // Moves a time-mode remainder by the seconds, with no bound; false when no time-mode timer is
  // set. A fade-out under way stops, so the new remainder gets a fade of its own.
  bool shiftSleepTimeRemaining(double seconds);
  // Arms a stored chapter stop time once the current track holds it; called on a track change.
  void armChapterSleepTimer();
  // The per-second refresh of the web application's sleep-timer display: "sleep.set" while
  // either mode is set.
  void postSleepSetWhileTimerIsSet();
  // The sleep timer's fade-out (AudioPlayerSleepTimer.cpp): lowers the volume to 0 over a minute,
  // then pauses, puts the volume back and returns to the time at which the fade began. The timer
  // starts it when a minute remains.
  void fadeOut();
  // Stops a running fade-out and puts the volume back as it was before it.
  void cancelFadeOut();

  // Set by destroy: a progress sync that is not the final one of a destroyed engine writes nothing.
  bool isDestroyed() const { return destroyed_.load(); }

  // Does nothing while uninitialized unless initializing. Seeks to the session's time (rewound
  // by the auto-rewind rule when allowSeekBack) and resumes once that seek finished.
  void play(bool allowSeekBack, bool isInitializing);
  void resumePlayback();
  void pause();
  void seek(double time, const std::string& from);
  // Clamped into the current track.
  void seekInCurrentItem(const PlaybackSession& session, double time);
  // Main thread.
  void rebuildQueue(const std::vector<std::shared_ptr<ltv::media::PlayerItem>>& items);
  // The platform player's time in the current track, or the session's stored time while the
  // platform has none; none without a session or a current track.
  std::optional<double> getCurrentTime() const;

 private:
  AudioPlayer(std::string sessionId, bool playWhenReady);
  void initialize(float playbackRate);
  void buildQueue(const PlaybackSession& session);
  std::optional<std::int64_t> trackIndexOf(const std::shared_ptr<ltv::media::PlayerItem>& item) const;
  std::vector<std::shared_ptr<ltv::media::PlayerItem>> itemsFrom(std::int64_t trackIndex) const;
  void setupQueueObserver();
  void setupQueueItemStatusObserver();
  void handleQueueItemStatus(const std::shared_ptr<ltv::media::PlayerItem>& item);
  void handleCurrentItemChange(const std::shared_ptr<ltv::media::PlayerItem>& item);
  // The time stored at once, over the syncs started before; answers the write's place (0: not
  // written). `isStop`: the write is the first step of a stop, whose sync takes that place.
  std::uint64_t writeSessionTime(const PlaybackSession& session, double time, bool isStop = false);
  // Listening time, under progressMutex_: playing and not past the end of the queue; the seconds
  // since the engine's last sync when it includes play progress (the span closes either way).
  bool isListening() const;
  double takeListeningTime(bool includesPlayProgress);
  // A status that the platform's state decides: a stretch of play that it ends is recorded by a
  // sync of its own, one that it starts counts from now.
  void takeStatusFromPlatform(PlayerStatus status);
  // The last track played to its end: its end is stored and reported, once.
  void recordEndOfQueue();
  // Stops the time-mode timer, removes the chapter timer and forgets the remainder.
  void clearSleepTimer();
  // Adds the boundary observer when the current track holds the stop time; posts "sleep.set".
  bool armChapterBoundary(double stopAt);
  void postSleepEnded();
  void fadeOutTick(std::uint64_t fade, float step, float startVolume, double fadeStart);

  struct StatusWatch;
  struct FadeOut;

  // Who writes what: AudioPlayer.cpp the queue (its items, current track, rebuild and seek into
  // another track), the transport and status and the listening span;
  // AudioPlayerObservers.cpp the periodic time observers and the audio session's notifications;
  // AudioPlayerSleepTimer.cpp the sleep timer and its fade-out (a seek reads its chapter stop to
  // arm it anew).
  // The other files only read. The atomics are read anywhere without a lock; the rest is guarded
  // as marked below.
  ltv::dispatch::SerialQueue queue_;  // where the platform calls the time observers
  std::atomic<PlayerStatus> status_{PlayerStatus::uninitialized};
  std::shared_ptr<AudioPlayerRateManager> rateManager_;
  std::atomic<bool> playWhenReady_;
  std::shared_ptr<ltv::media::QueuePlayer> audioPlayer_;
  std::shared_ptr<ltv::media::AudioSession> audioSession_;
  const std::string sessionId_;
  ltv::media::Observation currentItemObservation_;  // the end of the queue
  ltv::media::Observation queueObserver_;           // the current track
  std::atomic<bool> isRebuildingQueue_{false};
  // From the old item's seek back to its start until the new item has its time: the engine's
  // time is the old item's meanwhile, not the session's.
  std::atomic<bool> isSeekingToAnotherTrack_{false};
  std::atomic<std::int64_t> currentTrackIndex_{0};
  std::atomic<bool> destroyed_{false};
  std::atomic<std::uint64_t> pauses_{0};   // a play's seek back resumes only with none since
  std::vector<QueueItem> allPlayerItems_;  // built once, during construction

  // Each change of the status to or from playing is one step with the sync that closes or opens
  // its stretch of listening time, so that no sync that reads the status meanwhile counts a
  // stretch twice or not at all.
  std::mutex progressMutex_;            // guards what follows, and the status's changes
  std::optional<double> listenedFrom_;  // where the span of the next sync begins (seconds since 1970)
  bool queueEnded_ = false;             // the status stays as it was at the end of the queue

  mutable std::mutex mutex_;  // guards what follows
  std::shared_ptr<StatusWatch> queueItemStatusObserver_;
  std::shared_ptr<FadeOut> fadeOut_;  // shared: the files that destroy it need not see its definition
  std::uint64_t lastFadeOut_ = 0;
  std::unique_ptr<ltv::dispatch::RepeatingTimer> sleepTimer_;
  std::optional<double> sleepTimeRemaining_;
  std::optional<double> sleepTimeChapterStopAt_;
  std::optional<ltv::media::TimeObserverToken> sleepTimeChapterToken_;
  std::optional<ltv::media::TimeObserverToken> timeObserverToken_;        // every 15 s of media time
  std::optional<ltv::media::TimeObserverToken> sleepTimerObserverToken_;  // every second of it
  std::vector<ltv::dispatch::NotificationCenter::Token> audioSessionObservers_;

  // Orders the per-second "sleep.set" against "sleep.ended"; held while posting, so recursive
  // for a receiver that starts or ends a timer.
  std::recursive_mutex sleepNoticeMutex_;
};
