#pragma once

// `App --stdio` as the web application drives it for playback: a fake media server in the test's
// process serves a book of three short tracks the test makes, the program plays them on
// GStreamer into the silent sink, and every event of the audio player is listened for.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Shared/records/PlaybackSession.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FakeMediaServer.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::test {

// Three tracks of four seconds, three chapters that do not fall on the track boundaries.
struct Book {
  static constexpr const char* id = "book-1";
  static constexpr const char* title = "The Salt Road";
  static constexpr double trackSeconds = 4;
  static constexpr int tracks = 3;
  // Chapter ends: 5, 9, 12.
  static const std::vector<double>& chapterEnds();
};

class AudioPlayerStdio : public testing::Test {
 protected:
  AudioPlayerStdio();
  ~AudioPlayerStdio() override;

  // Starts the program with the environment as it stands; extra variables for it alone.
  void start(const std::vector<std::string>& environment = {});
  // The server connection of the fake server, made current.
  void connect();

  Json call(const std::string& method, const Json& options = nullptr, const std::string& plugin = "LtvAudioPlayer");
  // The answer's data; null when it was resolved without data.
  Json data(const std::string& method, const Json& options = nullptr);

  // The first event of the name at or after position `from` that matches; null when none came.
  // `at` is set to its position.
  Json awaitEvent(const std::string& name, const std::function<bool(const Json& data)>& matches = {},
                  std::size_t from = 0, std::size_t* at = nullptr);
  std::size_t mark() const { return events.size(); }
  // How many of the events received so far, from that position on, have the name.
  std::size_t countEvents(const std::string& name, std::size_t from = 0) const;
  // The program's book time, read with "getCurrentTime".
  double currentTime();
  // Waits (bounded) until the book time has passed `time`.
  bool waitForTime(double time);
  // Polls the book time until it is within the tolerance of the target.
  ::testing::AssertionResult reaches(double target, double tolerance = 0.5);

  // A stored session the server answers for the book: streamed with the bearer token (method 2)
  // or played directly from the session's track URLs (method 0).
  PlaybackSession bookSession(const std::string& sessionId, std::int64_t playMethod) const;
  // Scripts the server: the book's play path answers the session, its tracks answer the audio.
  void serveBook(const PlaybackSession& session);
  // Prepares the book and waits for its answer.
  Json prepareBook(Json options = Json::object());

  std::string trackFile(int number) const;

  AppEnvironment env;
  TempDir media;
  std::unique_ptr<FakeMediaServer> server = std::make_unique<FakeMediaServer>();
  std::unique_ptr<ChildProcess> app;
  std::vector<Json> events;
  int lastId = 0;
};

}  // namespace ltv::test
