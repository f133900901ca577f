#pragma once

// The owner of the process's one playback engine. Every new playback destroys the engine before
// the next is made; a started session becomes the only active one of its server. Static
// operations on the caller's thread, except the two that replace the engine, which run on the
// main thread (and so one at a time); the slot is guarded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/player/PlaybackMetadata.hpp"

class PlayerHandler {
 public:
  PlayerHandler() = delete;

  // The current engine, or none.
  static std::shared_ptr<AudioPlayer> player();

  // An unknown session, or one without a library item, changes nothing.
  static void startPlayback(const std::string& sessionId, bool playWhenReady, float playbackRate);
  static void stopPlayback();
  // At the end of the process: the engine is destroyed and let go, the sessions left as they
  // are, so that nothing of it (its player's loop, its queue) runs on into the teardown. Not on
  // the main thread, which the engine's last callbacks may wait for while it ends.
  static void endWithTheProcess();
  // Makes every active session of the current server inactive except the one kept; a store
  // failure is printed to the console only.
  static void deactivateOtherSessions(const std::optional<std::string>& keepSessionId);
  // Remove a chapter timer; move a time-mode remainder, without bounds.
  static void increaseSleepTime(double seconds);
  static void decreaseSleepTime(double seconds);
  static std::optional<std::int64_t> currentPlayMethod();
  // None while no engine or an uninitialized one.
  static std::optional<PlaybackMetadata> currentPlaybackMetadata();
};
