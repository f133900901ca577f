// Listening time on the real GStreamer player through `App --stdio`: what the fake server
// accepted plus what the store keeps unreported is the time played, measured as a listener
// would, by how far the book moved at its speed. A book of one track, so that no change of track
// comes into it; rounds of a few seconds, each ending playback another way, and many short
// stretches of play, each ended by a pause.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "App/Shared/util/Database.hpp"
#include "platform/store/Record.hpp"
#include "tests/App/audioplayer/AudioPlayerFixture.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {
namespace {

using namespace std::chrono_literals;

constexpr double kTrack = 20;

class ProgressStdio : public AudioPlayerStdio {
 protected:
  ProgressStdio() {
    const std::string file = (media / "one-track.wav").string();
    const std::string command =
        "sox -n -r 8000 -c 1 -b 16 " + file + " synth " + std::to_string(int(kTrack)) + " sine 440 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make " + file);
    std::ifstream in(file, std::ios::binary);
    audio = {.body = std::string{std::istreambuf_iterator<char>(in), {}}, .contentType = "audio/wav"};
  }

  static std::string path(const std::string& sessionId) { return "/api/session/" + sessionId + "/sync"; }

  // The book as a session of one track, streamed with the bearer token; the server answers its
  // start with it and its reports with `reports`, after the scripted ones.
  void serve(const std::string& sessionId, FakeAnswer reports = FakeAnswer::json(Json::object())) {
    PlaybackSession session = bookSession(sessionId, 2);
    session.duration = kTrack;
    session.chapters.clear();
    session.audioTracks.resize(1);
    session.audioTracks[0].duration = kTrack;
    server->answer("POST", std::string("/api/items/") + Book::id + "/play",
                   FakeAnswer::json(store::encodeJson(session)));
    server->answer("POST", path(sessionId), reports);
    server->answer("GET", *session.audioTracks[0].contentUrl, audio);
    server->allowWithoutToken(*session.audioTracks[0].contentUrl);
  }

  // The time played, as the book's time moved while playing, at the speed it played at: read
  // after pausing.
  void pause() {
    call("pausePlayer");
    played += (currentTime() - *from) / rate;
    from.reset();
  }
  // While paused.
  void speed(float value) {
    call("setPlaybackSpeed", {{"value", value}});
    rate = value;
  }
  // A prepared book plays from where it starts.
  void preparePlaying(double startTime = 0) {
    prepareBook({{"startTime", startTime}});
    from = startTime;
    ASSERT_TRUE(waitForTime(startTime + 0.05));
  }
  // Stopped while playing: the stop's report, the last, carries where.
  void stoppedAtTheLastReport(const std::string& sessionId) {
    const auto reports = server->requestsTo(path(sessionId));
    played += (Json::parse(reports.back().body)["currentTime"].get<double>() - *from) / rate;
    from.reset();
  }
  // The end of the book: its report carries the end.
  void playsToTheEnd(const std::string& sessionId) {
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : server->requestsTo(path(sessionId)))
        if (Json::parse(r.body)["currentTime"] == kTrack) return true;
      return false;
    }));
    played += (kTrack - *from) / rate;
    from.reset();
  }

  // What the server accepted of the session's reports, and what the store keeps of it.
  double accepted(const std::string& sessionId) const {
    double sum = 0;
    for (const auto& r : server->requestsTo(path(sessionId)))
      if (r.answeredStatus >= 200 && r.answeredStatus < 300) sum += Json::parse(r.body)["timeListened"].get<double>();
    return sum;
  }
  double stored(const std::string& sessionId) const {
    const auto session = Database::shared().getPlaybackSession(sessionId);
    return session ? session->timeListening : 0;
  }
  void expectLedger(const std::string& sessionId, double tolerance = 0.1) {
    EXPECT_NEAR(accepted(sessionId) + stored(sessionId), played, tolerance)
        << "accepted " << accepted(sessionId) << ", stored " << stored(sessionId) << ", played " << played;
  }
  bool reportsEnded(const std::string& sessionId, std::size_t count) {
    return eventually([&] {
      const auto reports = server->requestsTo(path(sessionId));
      return reports.size() >= count &&
             std::ranges::all_of(reports, [](const auto& r) { return r.answeredStatus != 0; });
    });
  }

  FakeAnswer audio;
  std::optional<double> from;
  double played = 0;
  float rate = 1;
};

TEST_F(ProgressStdio, APauseASpeedChangeAndACloseAgainstAHealthyServer) {
  start();
  connect();
  serve("healthy");
  preparePlaying();
  std::this_thread::sleep_for(1500ms);
  pause();
  speed(2);
  call("closePlayback");  // after the pause, it has nothing to add
  ASSERT_TRUE(reportsEnded("healthy", 2));
  expectLedger("healthy");
}

TEST_F(ProgressStdio, ASlowServerAndASecondPrepare) {
  start();
  connect();
  FakeAnswer slow = FakeAnswer::json(Json::object());
  slow.delay = 1500ms;
  serve("slow", slow);
  preparePlaying();
  std::this_thread::sleep_for(1500ms);
  serve("next");
  prepareBook();  // stops playback while playing
  ASSERT_TRUE(reportsEnded("slow", 2));
  stoppedAtTheLastReport("slow");
  expectLedger("slow");
}

TEST_F(ProgressStdio, AFailingServerAndTheEndOfTheBook) {
  start();
  connect();
  server->answerOnce("POST", path("failing"), FakeAnswer::text("no", 500));
  serve("failing");
  preparePlaying(kTrack - 2.5);
  playsToTheEnd("failing");
  call("closePlayback");
  ASSERT_TRUE(reportsEnded("failing", 2));
  expectLedger("failing");
  int atTheEnd = 0;
  for (const auto& r : server->requestsTo(path("failing"))) atTheEnd += Json::parse(r.body)["currentTime"] == kTrack;
  EXPECT_EQ(atTheEnd, 1) << "the end of the book is reported once";
}

TEST_F(ProgressStdio, AnExpiredTokenAndTheEndOfInput) {
  server->acceptAccessToken("access-1");
  server->setRefreshToken("refresh-1");
  start();
  const Json answer = call("setCurrentServerConnectionConfig",
                           {{"address", server->address()},
                            {"username", "listener"},
                            {"userId", "user-1"},
                            {"version", "2.22.0"},
                            {"token", "access-1"},
                            {"refreshToken", "refresh-1"}},
                           "LtvDatabase");
  ASSERT_TRUE(answer.value("resolved", false)) << answer;
  serve("expiring");
  preparePlaying();
  std::this_thread::sleep_for(700ms);
  server->expireAccessTokens();
  std::this_thread::sleep_for(700ms);
  app->closeInput();  // stops playback while playing
  EXPECT_EQ(app->wait(patience), 0);
  app.reset();
  ASSERT_TRUE(reportsEnded("expiring", 2));
  stoppedAtTheLastReport("expiring");
  EXPECT_FALSE(server->requestsTo("/auth/refresh").empty());
  expectLedger("expiring");
}

// Many short stretches of play, each ended by a pause: the pipeline's start and stop count for
// nothing, so the time reported follows the time played within what a listener would notice.
TEST_F(ProgressStdio, FiftyPausesReportTheTimePlayed) {
  constexpr int kRounds = 50;
  start();
  connect();
  serve("rounds");
  preparePlaying();
  pause();
  for (int n = 0; n < kRounds; ++n) {
    from = currentTime();
    call("playPlayer");
    std::this_thread::sleep_for(150ms);
    pause();
  }
  // A stretch that the pipeline's start took whole played nothing, and its pause reports nothing:
  // the reports are known complete once the program has ended.
  app->closeInput();
  EXPECT_EQ(app->wait(patience), 0);
  app.reset();
  // The figures for the record.
  std::cout << kRounds << " pauses: played " << played << " s, accepted " << accepted("rounds") << " s, stored "
            << stored("rounds") << " s\n";
  expectLedger("rounds", 0.05 * kRounds);
}

// A call still under way and a report still on its way at the end of input share the one bound
// that closing waits, not one each.
TEST_F(ProgressStdio, ClosingWaitsOnceForItsBound) {
  constexpr auto kBound = 3000ms;
  start({"LTV_CLOSING_WAIT_MS=" + std::to_string(kBound.count())});
  connect();
  serve("stalled", FakeAnswer::failing(FakeAnswer::Failure::Stall));
  preparePlaying();
  // The next prepare stops playback, whose report stalls, and then waits for its own start.
  server->answer("POST", std::string("/api/items/") + Book::id + "/play",
                 FakeAnswer::failing(FakeAnswer::Failure::Stall));
  app->writeLine(
      R"({"id":"next","plugin":"LtvAudioPlayer","method":"prepareLibraryItem","options":{"libraryItemId":"book-1"}})");
  ASSERT_TRUE(
      eventually([&] { return server->requestsTo(std::string("/api/items/") + Book::id + "/play").size() == 2; }));
  const auto closed = std::chrono::steady_clock::now();
  app->closeInput();
  EXPECT_EQ(app->wait(patience), 0);
  const auto took = std::chrono::steady_clock::now() - closed;
  app.reset();
  EXPECT_GE(took, kBound);
  EXPECT_LT(took, kBound * 2) << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
}

}  // namespace
}  // namespace ltv::test
