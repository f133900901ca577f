#pragma once

// The audio-player plug-in: the web application prepares a session of a library item (streamed
// from the server, or local for a downloaded item), plays, pauses, seeks, changes speed and
// chapter mode, runs the sleep timer and closes playback, all through the player handler. What
// the engine reports by process-wide notification goes back as events, and so does whether the
// network is metered. No call is ever rejected.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "App/Shared/records/PlaybackSession.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/shell/Plugin.hpp"
#include "platform/system/NetworkPathMonitor.hpp"

class LtvAudioPlayer : public ltv::shell::Plugin {
 public:
  LtvAudioPlayer();
  // Stops the observers and the network monitor, and waits for a notification being handled.
  ~LtvAudioPlayer() override;

  // Observes the player's and the application's notifications and starts the network monitor.
  void load() override;

  // The common tail of every start: "onPrepareMedia", "onPlaybackSession", the handler's start,
  // then the metadata. Throws PlayerError for a session without a library item (nothing sent),
  // and the session's coding failure (after "onPrepareMedia").
  void startPlaybackSession(const PlaybackSession& session, bool playWhenReady, float playbackRate);

  // The event senders, on the thread of the notification that calls them.
  void sendMetadata();
  void sendPlaybackClosedEvent();
  void sendSleepTimerEnded();
  void sendSleepTimerSet();
  void onLocalMediaProgressUpdate();
  // A failed direct-play session is restarted once with transcoding; any other failure, or a
  // second one of the same prepared item, reaches the web application.
  void onPlaybackFailed();
  void sendPrepareMetadataEvent(const std::string& itemId, bool playWhenReady);
  void sendPlaybackSession(const ltv::Json& session);

 private:
  void onReady(ltv::shell::PluginCall& call);
  void prepareLibraryItem(ltv::shell::PluginCall& call);
  void closePlayback(ltv::shell::PluginCall& call);
  void getCurrentTime(ltv::shell::PluginCall& call);
  void setPlaybackSpeed(ltv::shell::PluginCall& call);
  void setChapterTrack(ltv::shell::PluginCall& call);
  void playPlayer(ltv::shell::PluginCall& call);
  void pausePlayer(ltv::shell::PluginCall& call);
  void playPause(ltv::shell::PluginCall& call);
  void seek(ltv::shell::PluginCall& call);
  void seekForward(ltv::shell::PluginCall& call);
  void seekBackward(ltv::shell::PluginCall& call);
  void decreaseSleepTime(ltv::shell::PluginCall& call);
  void increaseSleepTime(ltv::shell::PluginCall& call);
  void setSleepTimer(ltv::shell::PluginCall& call);
  void cancelSleepTimer(ltv::shell::PluginCall& call);
  void getSleepTimerTime(ltv::shell::PluginCall& call);

  void startLocalSession(ltv::shell::PluginCall& call, const std::string& libraryItemId);
  void startServerSession(ltv::shell::PluginCall& call, const std::string& libraryItemId);
  // The forced-transcode session's start, on the main queue; `failedSessionId` is the session
  // whose failure asked for it.
  void startTranscodedSession(PlaybackSession session, const std::string& failedSessionId, bool playWhenReady);
  void setupNetworkMonitor();

  // What callbacks and observers hold instead of the plug-in: they reach it only while it lives,
  // and its end waits for those under way.
  struct Lifeline;
  std::shared_ptr<Lifeline> lifeline_;
  std::vector<ltv::dispatch::NotificationCenter::Token> observers_;

  // The sessions of one prepared item that have had their restart: the session whose failure
  // asked for it and the transcoded one. A new prepare starts afresh.
  std::mutex restartsMutex_;
  std::set<std::string> restartedSessions_;

  // The monitor's queue; it outlives the monitor.
  ltv::dispatch::SerialQueue queue;
  std::unique_ptr<ltv::sys::NetworkPathMonitor> monitor;
};
