#pragma once

// The engine's world in a test: a data folder with a current server, one stored playback session
// built from (start offset, duration) pairs, the simulated queue player on a manual clock, a
// recording audio session, and the player notifications posted meanwhile.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "tests/platform/dispatch/ManualClockScope.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/RecordingAudioSession.hpp"
#include "tests/support/SimulatedQueuePlayer.hpp"

namespace ltv::test {

struct TrackPlan {
  double start;
  double duration;
  // Streamed from this path on the server; one that does not begin with "/" gives no item.
  std::string contentUrl = "";
};

class PlayerFixture : public testing::Test {
 protected:
  static constexpr const char* kAddress = "http://127.0.0.1:9";
  static constexpr const char* kToken = "access-token";
  static constexpr const char* kSessionId = "session-1";

  PlayerFixture();
  ~PlayerFixture() override;

  // A session of play method 1 with a track per plan (track i streamed from "/track/<i>" unless
  // the plan names a path), stored; its tracks last as long as their items play.
  PlaybackSession& makeSession(const std::vector<TrackPlan>& tracks, double currentTime);
  void storeSession();
  std::optional<PlaybackSession> storedSession() const;
  void setServerVersion(const std::string& version);
  // Stores a server connection with the fixture's token; the one stored last is current.
  void storeConnection(const std::string& id, const std::string& address, const std::string& version);

  // Made on the fixture's simulated player.
  std::shared_ptr<AudioPlayer> makePlayer(bool playWhenReady = false, float playbackRate = 1.0f);
  // Moves the clock by whole seconds, one at a time, and runs what fell due on the main loop and
  // the engine's time observers.
  void tick(int seconds = 1);
  // Runs the time observers' calls handed over so far, and the main loop's pending work.
  void settle();

  std::vector<std::string> notifications() const;
  std::vector<std::string> logLines() const;  // the messages, without their tags
  bool logged(const std::string& message) const;

  AppEnvironment env;
  LogCapture log;
  dispatch::test::ManualClockScope clock;
  std::shared_ptr<RecordingAudioSession> audioSession = std::make_shared<RecordingAudioSession>();
  SimulatedQueuePlayer::Options options;
  std::shared_ptr<SimulatedQueuePlayer> platform;  // the one the last engine made
  std::shared_ptr<AudioPlayer> player;
  PlaybackSession session;

 private:
  std::map<std::string, double> durations_;  // by URL
  mutable std::mutex mutex_;
  std::vector<std::string> notifications_;
  std::vector<std::uint64_t> observers_;
};

}  // namespace ltv::test
