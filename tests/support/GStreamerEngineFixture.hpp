#pragma once

// The player engine on the real GStreamer queue player (silent real-time sink), playing a book
// of three 5-second tracks made with sox (a tone of its own each), from disk as local files or
// streamed with the bearer token from a loopback server. A thread of the fixture runs the main
// run loop, so that the test's thread calls the engine as the plug-in's thread would. Streams
// stall after a short limit.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/Shared/player/AudioPlayer.hpp"
#include "platform/media/QueuePlayer.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MediaFileServer.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {

class GStreamerEngineFixture : public testing::Test {
 protected:
  static constexpr int kTracks = 3;
  static constexpr double kTrackSeconds = 5;
  static constexpr const char* kSessionId = "session-1";
  // The player's stall limit: a stream that stops fails soon.
  static constexpr std::chrono::seconds kStallLimit{3};

  enum class Source { disk, http };

  GStreamerEngineFixture();
  ~GStreamerEngineFixture() override;

  // Stores the session at the book time; streamed tracks come from `paths` on the server
  // ("/file/track<i>.wav" when empty) of `address` (this fixture's server when empty).
  void storeSession(Source source, double currentTime, std::vector<std::string> paths = {}, std::string address = "");
  std::shared_ptr<AudioPlayer> makePlayer(bool playWhenReady, float playbackRate);
  // Destroys the engine and waits until its last progress report (a detached task) has been
  // stored, so that it cannot overwrite the session the next engine is made for.
  void closePlayer();
  // Polls every 5 ms until the condition holds; false when it did not within the patience.
  static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience = test::patience);
  std::vector<std::string> notifications() const;  // the player notifications, without their prefix
  // The first log message that begins with the text, or "".
  std::string loggedLine(const std::string& start) const;
  double bookTime() const;  // the engine's current time, NaN when it has none

  AppEnvironment env;
  LogCapture log;
  std::unique_ptr<MediaFileServer> server;
  std::shared_ptr<AudioPlayer> player;
  std::weak_ptr<media::QueuePlayer> platformPlayer;  // the last one the engine made

 private:
  std::thread mainThread_;
  mutable std::mutex mutex_;
  std::vector<std::string> notifications_;
  std::vector<std::uint64_t> observers_;
};

}  // namespace ltv::test
