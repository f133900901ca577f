// The audio-player plug-in through `App --stdio`: a streamed book from the fake media server, a
// downloaded one with the server gone, a stream that fails, the sleep timer, and bad input.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/audioplayer/AudioPlayerFixture.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/RunProgram.hpp"
#include "tests/support/StandInNetworkManager.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::test {
namespace {

using Clock = std::chrono::steady_clock;

// A missing value counts as the opposite of what is looked for, so an event without a value
// matches neither isTrue nor isFalse.
bool isTrue(const Json& data) { return data.value("value", false) == true; }
bool isFalse(const Json& data) { return data.value("value", true) == false; }
auto near(double expected, double tolerance) {
  // A missing value reads as -1e9, far from any book time, so it never matches.
  return [=](const Json& data) { return std::abs(data.value("value", -1e9) - expected) <= tolerance; };
}

// Each test starts with the program running, connected to the fake server, and session-1 served
// for streaming with the bearer token (play method 2).
class AudioPlayerStreaming : public AudioPlayerStdio {
 protected:
  void SetUp() override {
    start();
    connect();
    serveBook(bookSession("session-1", 2));
  }

  // Prepares and waits until the book plays.
  void startPlaying(Json options = Json::object()) {
    ASSERT_TRUE(prepareBook(options).is_object());
    // Passing 0.2 s of book time shows that playback runs, not only that the prepare was answered.
    ASSERT_TRUE(waitForTime(0.2));
  }
};

TEST_F(AudioPlayerStreaming, PreparingABookSendsItsEventsInOrderAndAnswersTheSession) {
  const std::size_t from = mark();
  const Json session = prepareBook();
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["id"], "session-1");
  EXPECT_EQ(session["serverAddress"], server->address());
  EXPECT_EQ(session["displayTitle"], Book::title);

  std::size_t prepared = 0, sent = 0, playing = 0;
  // Each search starts at the position of the event found before it, which checks the order
  // onPrepareMedia, onPlaybackSession, onPlayingUpdate, onMetadata.
  EXPECT_EQ(awaitEvent("onPrepareMedia", {}, from, &prepared),
            (Json{{"audiobookId", Book::id}, {"playWhenReady", true}}));
  EXPECT_EQ(awaitEvent("onPlaybackSession", {}, prepared, &sent), session);
  EXPECT_TRUE(awaitEvent("onPlayingUpdate", {}, sent, &playing).is_object());
  const Json metadata = awaitEvent("onMetadata", {}, playing);
  // 3 tracks × 4 s = 12 s.
  EXPECT_EQ(metadata["duration"], Book::trackSeconds * Book::tracks);
  EXPECT_EQ(metadata["playerState"], "READY");
  // The first onPlayingUpdate may carry either value, so a true one is looked for again from the
  // prepare's mark.
  EXPECT_TRUE(awaitEvent("onPlayingUpdate", isTrue, from).is_object());
  EXPECT_TRUE(waitForTime(1.0));

  const auto audio = server->requestsTo("/api/items/book-1/file/ino-1");
  ASSERT_FALSE(audio.empty());
  // The stream carries the token set in connect.
  EXPECT_EQ(audio.front().header("Authorization"), "Bearer access-1");
}

TEST_F(AudioPlayerStreaming, TheTransportMethodsMoveThePlayer) {
  startPlaying();
  ASSERT_TRUE(waitForTime(0.5));

  // A pause reports the progress at once: a report of the time played, not the start's own.
  const auto reportedPlayedTime = [&] {
    // The start's own report has time 0, so only a report of at least 0.5 s comes from the pause.
    for (const auto& report : server->requestsTo("/api/session/session-1/sync"))
      if (Json::parse(report.body).value("currentTime", 0.0) >= 0.5) return true;
    return false;
  };
  std::size_t paused = mark();
  EXPECT_TRUE(call("pausePlayer").value("resolved", false));
  EXPECT_TRUE(awaitEvent("onPlayingUpdate", isFalse, paused).is_object());
  // The report reaches the server after the pause is answered, so the server's request log is
  // polled until the patience runs out.
  const auto deadline = Clock::now() + patience;
  while (!reportedPlayedTime() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(reportedPlayedTime());

  std::size_t resumed = mark();
  EXPECT_TRUE(call("playPlayer").value("resolved", false));
  EXPECT_TRUE(awaitEvent("onPlayingUpdate", isTrue, resumed).is_object());
  paused = mark();
  // playPause answers the state it leads to: from playing it gives false, and from paused true.
  EXPECT_EQ(data("playPause"), (Json{{"playing", false}}));
  EXPECT_TRUE(awaitEvent("onPlayingUpdate", isFalse, paused).is_object());
  resumed = mark();
  EXPECT_EQ(data("playPause"), (Json{{"playing", true}})) << "the state the call leads to";
  EXPECT_TRUE(awaitEvent("onPlayingUpdate", isTrue, resumed).is_object());

  // Into the third track and back within it.
  EXPECT_TRUE(call("seek", {{"value", 9.0}}).value("resolved", false));
  // Past the seek's own target, which the time reads while the track still loads.
  EXPECT_TRUE(waitForTime(9.1));
  // Track 3 covers 8–12, so 9 lies inside it and its file must have been fetched.
  EXPECT_TRUE(reaches(9.3, 0.6));
  EXPECT_FALSE(server->requestsTo("/api/items/book-1/file/ino-3").empty());
  const double before = currentTime();
  EXPECT_TRUE(call("seekBackward", {{"value", 1.5}}).value("resolved", false));
  // Going back 1.5 s from before lands at about before − 1.5; the target before − 1.2 allows for
  // the time played between the reading and the seek. With before = 9.4 the window is 7.6–8.8.
  EXPECT_TRUE(reaches(before - 1.2, 0.6));
  EXPECT_TRUE(call("seekForward", {{"value", 2.0}}).value("resolved", false));
  // Forward 2 s from about before − 1.5 gives before + 0.5 plus the time played, so the target is
  // before + 0.9 ± 0.7.
  EXPECT_TRUE(reaches(before + 0.9, 0.7));

  const Json time = data("getCurrentTime");
  // The answer gives the same value for the buffered time and the played time.
  EXPECT_EQ(time["value"], time["bufferedTime"]);
  EXPECT_EQ(call("setChapterTrack", {{"enabled", false}}).count("data"), 0u);
}

TEST_F(AudioPlayerStreaming, AtDoubleSpeedTheBookTimeRunsTwiceAsFastAsTheClock) {
  startPlaying();
  EXPECT_TRUE(call("setPlaybackSpeed", {{"value", 2.0}}).value("resolved", false));
  ASSERT_TRUE(waitForTime(1.0));
  const double startTime = currentTime();
  const auto startWall = Clock::now();
  // The rate is book seconds over wall seconds across at least 3 s of book time; the 0.4 margin
  // allows for 50 ms polling and the delay of each call.
  ASSERT_TRUE(waitForTime(startTime + 3.0));
  const double book = currentTime() - startTime;
  const double wall = std::chrono::duration<double>(Clock::now() - startWall).count();
  EXPECT_NEAR(book / wall, 2.0, 0.4) << book << " s of the book in " << wall << " s";
}

// A speed that is no speed changes nothing; one past the player's range is held at its end, one
// past a float's range too.
TEST_F(AudioPlayerStreaming, ASpeedThatIsNoSpeedChangesNothingAndAHugeOneIsHeldAtTheLargest) {
  startPlaying();
  // Each pair is the value sent and the rate stored afterwards, and the stored rate carries over
  // from the pair before: 0 and negatives keep 1.0, 1e39 and larger are held at 2.0, 0.1 is raised
  // to 0.5, and later zero or negative values keep 2.0.
  const std::pair<Json, float> cases[] = {{0, 1.0f},      {-1, 1.0f},   {-1e39, 1.0f}, {1e39, 2.0f}, {0.1, 0.5f},
                                          {3.4e38, 2.0f}, {-0.5, 2.0f}, {1e308, 2.0f}, {0, 2.0f}};
  for (const auto& [value, stored] : cases) {
    const Json answer = call("setPlaybackSpeed", {{"value", value}});
    EXPECT_TRUE(answer.value("resolved", false)) << value;
    EXPECT_EQ(answer.count("data"), 0u) << value;
    // Compared as a float, so 2.0 and 0.5 must be stored exactly.
    EXPECT_EQ(getPlayerSettings().playbackRate, stored) << value;
  }
  const double startTime = currentTime();
  const auto startWall = Clock::now();
  ASSERT_TRUE(waitForTime(startTime + 2.0));
  const double wall = std::chrono::duration<double>(Clock::now() - startWall).count();
  // The last stored rate, 2.0, is the one that plays.
  EXPECT_NEAR((currentTime() - startTime) / wall, 2.0, 0.4);

  // The speed of 0 left a player that pauses.
  const std::size_t paused = mark();
  EXPECT_TRUE(call("pausePlayer").value("resolved", false));
  ASSERT_TRUE(awaitEvent("onPlayingUpdate", isFalse, paused).is_object());
  const double pausedAt = currentTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Over 300 ms a paused player's time moves by no more than 0.05 s.
  EXPECT_NEAR(currentTime(), pausedAt, 0.05);
  // From paused, playPause answers true, the state it leads to.
  EXPECT_EQ(data("playPause"), (Json{{"playing", true}}));
}

// The speed and the start of a prepare: no speed plays at 1.0, a start time is held within the
// book (of 12 seconds).
TEST_F(AudioPlayerStreaming, APrepareWithoutASpeedPlaysAndOneBeyondTheBookStartsInIt) {
  // A rate of 0 or −1 in the prepare is no speed, so playback still runs from the start of 1.0
  // past 1.5 s.
  for (const double rate : {0.0, -1.0}) {
    SCOPED_TRACE(rate);
    startPlaying({{"playbackRate", rate}, {"startTime", 1.0}});
    EXPECT_TRUE(waitForTime(1.5));
  }
  // 500 is past the 12-second book and is held at 12; −30 is held at 0. The answered session
  // carries the held start, and the metadata and the time read must both lie within 0–12.
  for (const auto& [startTime, heldAt] : {std::pair{500.0, 12.0}, {-30.0, 0.0}}) {
    SCOPED_TRACE(startTime);
    const std::size_t from = mark();
    const Json session = prepareBook({{"startTime", startTime}, {"playWhenReady", false}});
    ASSERT_TRUE(session.is_object());
    EXPECT_EQ(session["currentTime"], heldAt);
    std::size_t started = 0;
    ASSERT_TRUE(awaitEvent("onPlaybackSession", {}, from, &started).is_object());
    const Json metadata = awaitEvent("onMetadata", {}, started);
    ASSERT_TRUE(metadata.is_object());
    EXPECT_LE(metadata.value("currentTime", -1.0), 12.0);
    EXPECT_GE(metadata.value("currentTime", -1.0), 0.0);
    const double time = currentTime();
    EXPECT_LE(time, 12.0);
    EXPECT_GE(time, 0.0);
  }
}

// A call that arrives once the web application has heard "playing" is carried out, however soon.
TEST_F(AudioPlayerStreaming, APauseOrSeekSentAtTheFirstPlayingIsCarriedOut) {
  // Each pass prepares again and sends its call as soon as it reads the first true onPlayingUpdate
  // after that prepare's onPlaybackSession.
  for (const bool pausing : {true, false}) {
    SCOPED_TRACE(pausing ? "pause" : "seek");
    const std::size_t from = mark();
    ASSERT_TRUE(prepareBook().is_object());
    std::size_t started = 0, playing = 0;
    ASSERT_TRUE(awaitEvent("onPlaybackSession", {}, from, &started).is_object());
    ASSERT_TRUE(awaitEvent("onPlayingUpdate", isTrue, started, &playing).is_object());
    if (pausing) {
      EXPECT_TRUE(call("pausePlayer").value("resolved", false));
      EXPECT_TRUE(awaitEvent("onPlayingUpdate", isFalse, playing).is_object());
      const double pausedAt = currentTime();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // A pause that took effect holds the time within 0.05 s over 300 ms.
      EXPECT_NEAR(currentTime(), pausedAt, 0.05);
    } else {
      EXPECT_TRUE(call("seek", {{"value", 9.0}}).value("resolved", false));
      // Past 9.1 shows the seek took effect and playback moved on from it.
      EXPECT_TRUE(waitForTime(9.1));
    }
  }
}

TEST_F(AudioPlayerStreaming, ATimedSleepTimerEndsWithAPausedPlayer) {
  startPlaying();
  const std::size_t from = mark();
  // The time is a string of milliseconds: 3000 gives an onSleepTimerSet of 3 s.
  EXPECT_EQ(data("setSleepTimer", {{"time", "3000"}}), (Json{{"success", true}}));
  std::size_t ended = 0;
  EXPECT_TRUE(awaitEvent("onSleepTimerSet", near(3, 0.01), from).is_object());
  const Json end = awaitEvent(
      "onSleepTimerEnded", [](const Json& d) { return d.value("value", 0.0) > 2.0; }, from, &ended);
  ASSERT_TRUE(end.is_object());
  EXPECT_TRUE(awaitEvent("onPlayingUpdate", isFalse, from).is_object());
  // Once the timer has ended, the remaining time reads 0.
  EXPECT_EQ(data("getSleepTimerTime"), (Json{{"value", 0}}));
}

TEST_F(AudioPlayerStreaming, AChapterSleepTimerPausesAtTheChapterEnd) {
  startPlaying();
  // 8 lies in chapter 2 (5–9), whose end is 9 s.
  EXPECT_TRUE(call("seek", {{"value", 8.0}}).value("resolved", false));
  // reaches, rather than waitForTime, so the timer is set while the time is still well before the
  // 9 s end.
  ASSERT_TRUE(reaches(8.2, 0.3));
  const std::size_t from = mark();
  // A chapter timer of 9000 ms points at 9 s, the chapter's end, and its end event must lie within
  // 0.3 of 9.
  EXPECT_EQ(data("setSleepTimer", {{"time", "9000"}, {"isChapterTime", true}}), (Json{{"success", true}}));
  EXPECT_TRUE(awaitEvent("onSleepTimerSet", {}, from).is_object());
  const Json end = awaitEvent("onSleepTimerEnded", near(9, 0.3), from);
  EXPECT_TRUE(end.is_object()) << testing::PrintToString(events);
  EXPECT_TRUE(awaitEvent("onPlayingUpdate", isFalse, from).is_object());
}

TEST_F(AudioPlayerStreaming, TheSleepTimeMovesAndIsCancelled) {
  startPlaying();
  std::size_t from = mark();
  EXPECT_EQ(data("setSleepTimer", {{"time", "60000"}}), (Json{{"success", true}}));
  EXPECT_TRUE(awaitEvent("onSleepTimerSet", near(60, 0.01), from).is_object());

  from = mark();
  EXPECT_EQ(call("increaseSleepTime", {{"time", "30000"}}).count("data"), 0u);
  // 60 s plus 30 s is 90; 88 ± 2.5 allows for the seconds played since the set.
  EXPECT_TRUE(awaitEvent("onSleepTimerSet", near(88, 2.5), from).is_object());
  from = mark();
  EXPECT_EQ(call("decreaseSleepTime", {{"time", "60000"}}).count("data"), 0u);
  // Taking 60 s off about 88 leaves about 28.
  EXPECT_TRUE(awaitEvent("onSleepTimerSet", near(28, 2.5), from).is_object());
  EXPECT_NEAR(data("getSleepTimerTime").value("value", 0.0), 28, 3);

  from = mark();
  EXPECT_EQ(call("cancelSleepTimer").count("data"), 0u);
  EXPECT_TRUE(awaitEvent("onSleepTimerEnded", {}, from).is_object());
  EXPECT_EQ(data("getSleepTimerTime"), (Json{{"value", 0}}));
  // With the timer cancelled there is nothing to increase, so the call answers success false.
  EXPECT_EQ(data("increaseSleepTime", {{"time", "1000"}}), (Json{{"success", false}}));
}

// The C parser reads these as numbers; none is a time, and nothing is set or stored.
TEST_F(AudioPlayerStreaming, ASleepTimeThatIsNotAFiniteNumberIsNoTime) {
  startPlaying();
  const std::size_t from = mark();
  // Each string parses as a number that is NaN or infinite, or overflows to infinity (1e400); both
  // kinds of timer refuse it.
  for (const char* text : {"nan", "inf", "-inf", "1e400", "NAN", "infinity"}) {
    for (const bool chapter : {false, true})
      EXPECT_EQ(data("setSleepTimer", {{"time", text}, {"isChapterTime", chapter}}), (Json{{"success", false}}))
          << text << (chapter ? " as a chapter's end" : "");
    EXPECT_EQ(data("getSleepTimerTime"), (Json{{"value", 0}})) << text;
  }
  // Resumed, no chapter stop time comes back.
  EXPECT_TRUE(call("pausePlayer").value("resolved", false));
  EXPECT_TRUE(call("playPlayer").value("resolved", false));
  EXPECT_TRUE(awaitEvent("onPlayingUpdate", isTrue, mark()).is_object());
  // Pausing and resuming would announce a chapter stop time again; none of the refused times may
  // show up as an onSleepTimerSet.
  EXPECT_EQ(countEvents("onSleepTimerSet", from), 0u);

  // Nor does one move a running timer.
  EXPECT_EQ(data("setSleepTimer", {{"time", "60000"}}), (Json{{"success", true}}));
  for (const char* text : {"nan", "inf", "-inf", "1e400"}) {
    EXPECT_EQ(data("increaseSleepTime", {{"time", text}}), (Json{{"success", false}})) << text;
    EXPECT_EQ(data("decreaseSleepTime", {{"time", text}}), (Json{{"success", false}})) << text;
  }
  // The 60 s timer is unmoved, give or take 2 s for the time played.
  EXPECT_NEAR(data("getSleepTimerTime").value("value", 0.0), 60, 2);
}

TEST_F(AudioPlayerStreaming, ClosingPlaybackLeavesNoPlayer) {
  startPlaying();
  const std::size_t from = mark();
  EXPECT_EQ(call("closePlayback").count("data"), 0u);
  EXPECT_EQ(awaitEvent("onPlaybackClosed", {}, from), (Json{{"value", true}}));
  // With no player the time and the buffered time read 0, and playPause reports not playing.
  EXPECT_EQ(data("getCurrentTime"), (Json{{"value", 0}, {"bufferedTime", 0}}));
  EXPECT_EQ(data("playPause"), (Json{{"playing", false}}));
}

// A missing id, one of another type or an empty one answers without data and leaves playback be;
// an id the server or the store might know stops what plays, even when it names nothing.
TEST_F(AudioPlayerStreaming, BadItemIdsAnswerTheirFailureAndOnlyAKnowableOneStopsPlayback) {
  startPlaying();
  // A missing id, a number, a null and an empty string are each resolved without data.
  for (const Json& options :
       {Json::object(), Json{{"libraryItemId", 7}}, Json{{"libraryItemId", nullptr}}, Json{{"libraryItemId", ""}}}) {
    const Json answer = call("prepareLibraryItem", options);
    EXPECT_TRUE(answer.value("resolved", false)) << options;
    EXPECT_EQ(answer.count("data"), 0u) << options;
  }
  const double playing = currentTime();
  // Playing 0.3 s further with no onPlaybackClosed shows the bad ids left playback alone.
  EXPECT_TRUE(waitForTime(playing + 0.3));
  EXPECT_EQ(countEvents("onPlaybackClosed"), 0u);

  // Any other string id, with or without the local_ prefix, closes what plays even when it names
  // nothing, and is answered with an empty object.
  for (const std::string unknown : {"no-such-item", "local_no-such-item"}) {
    // Each start on the server is a session of its own.
    serveBook(bookSession("session-" + unknown, 2));
    startPlaying();
    const std::size_t from = mark();
    EXPECT_EQ(data("prepareLibraryItem", {{"libraryItemId", unknown}}), Json::object()) << unknown;
    EXPECT_TRUE(awaitEvent("onPlaybackClosed", {}, from).is_object()) << unknown;
  }
  EXPECT_EQ(data("playPause"), (Json{{"playing", false}}));
}

TEST_F(AudioPlayerStdio, WithoutAPlayerEveryMethodAnswersAsItsTableSays) {
  start();
  const Json noData = "no data";
  // noData marks an answer without a data key. For setSleepTimer only a string that is all number
  // is a time: "600000" and "1.5e3" pass, while leading white space, a trailing unit, a comma, an
  // empty string, a JSON number or no options fail.
  const std::vector<std::tuple<std::string, Json, Json>> cases{
      {"onReady", nullptr, noData},
      {"getCurrentTime", nullptr, {{"value", 0}, {"bufferedTime", 0}}},
      {"playPause", nullptr, {{"playing", false}}},
      {"getSleepTimerTime", nullptr, {{"value", 0}}},
      {"playPlayer", nullptr, noData},
      {"pausePlayer", nullptr, noData},
      {"seek", {{"value", "ten"}}, noData},
      {"seekForward", nullptr, noData},
      {"seekBackward", {{"value", 30}}, noData},
      {"setPlaybackSpeed", {{"value", "fast"}}, noData},
      {"setChapterTrack", {{"enabled", "yes"}}, noData},
      {"cancelSleepTimer", nullptr, noData},
      {"closePlayback", nullptr, noData},
      {"setSleepTimer", {{"time", "600000"}}, {{"success", true}}},
      {"setSleepTimer", {{"time", "1.5e3"}, {"isChapterTime", "no"}}, {{"success", true}}},
      {"setSleepTimer", {{"time", " 3000"}}, {{"success", false}}},
      {"setSleepTimer", {{"time", "\t3000"}}, {{"success", false}}},
      {"setSleepTimer", {{"time", "3000ms"}}, {{"success", false}}},
      {"setSleepTimer", {{"time", "3,5"}}, {{"success", false}}},
      {"setSleepTimer", {{"time", ""}}, {{"success", false}}},
      {"setSleepTimer", {{"time", 3000}}, {{"success", false}}},
      {"setSleepTimer", nullptr, {{"success", false}}},
      {"increaseSleepTime", {{"time", "1000"}}, {{"success", false}}},
      {"increaseSleepTime", {{"time", "abc"}}, {{"success", false}}},
      {"decreaseSleepTime", {{"time", "1000"}}, {{"success", false}}},
      {"decreaseSleepTime", nullptr, {{"success", false}}},
  };
  for (const auto& [method, options, expected] : cases) {
    const Json answer = call(method, options);
    ASSERT_TRUE(answer.is_object()) << method;
    EXPECT_TRUE(answer.value("resolved", false)) << method << " " << options << ": " << answer;
    // A missing data field compares as the noData marker, so both kinds of expectation share one
    // check.
    EXPECT_EQ(answer.contains("data") ? answer["data"] : noData, expected) << method << " " << options;
  }
}

TEST_F(AudioPlayerStdio, ADownloadedBookPlaysWithTheServerGoneAndReportsItsLocalProgress) {
  // The downloader's records, as it leaves them, and the files in the item's folder.
  const std::filesystem::path folder = env.documents() / Book::id;
  std::filesystem::create_directories(folder);
  LocalLibraryItem item;
  item.mediaType = "book";
  item.libraryItemId = Book::id;
  item._contentUrl = Book::id;
  MediaType mediaCopy;
  Metadata metadata;
  metadata.title = Book::title;
  mediaCopy.metadata = metadata;
  // The streamed session gives the local copy the same chapters (0–5, 5–9, 9–12) and the same 4 s
  // tracks.
  const PlaybackSession served = bookSession("unused", 2);
  mediaCopy.chapters = served.chapters;
  for (int n = 1; n <= Book::tracks; ++n) {
    const std::string name = "track-" + std::to_string(n) + ".wav";
    std::filesystem::copy_file(trackFile(n), folder / name);
    LocalFile file;
    file.filename = name;
    file._contentUrl = std::string(Book::id) + "/" + name;
    file.mimeType = "audio/wav";
    file.size = std::int64_t(std::filesystem::file_size(folder / name));
    item.localFiles.push_back(file);
    AudioTrack track = served.audioTracks[std::size_t(n - 1)];
    track.metadata =
        FileMetadata{.filename = name, .ext = ".wav", .path = "/books/" + name, .relPath = name, .size = 0};
    mediaCopy.tracks.push_back(track);
  }
  item.setMedia(item.localFiles, mediaCopy);
  Database::shared().saveLocalLibraryItem(item);
  // A stored local progress of 2 s is where playback must resume.
  LocalMediaProgress progress(item, std::nullopt);
  progress.currentTime = 2.0;
  store::Store::open()->write([&](store::Transaction& tx) { tx.add(progress); });

  start();
  connect();
  // With the fake server gone before the prepare, the book can only play from its local files.
  server.reset();

  std::size_t from = mark();
  const Json session = data("prepareLibraryItem", {{"libraryItemId", item.id}});
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["playMethod"], 3);
  // The session starts at the stored 2.0 s.
  EXPECT_EQ(session["currentTime"], 2.0);
  EXPECT_EQ(awaitEvent("onPrepareMedia", {}, from), (Json{{"audiobookId", Book::id}, {"playWhenReady", true}}));
  ASSERT_TRUE(waitForTime(3.0));

  from = mark();
  EXPECT_TRUE(call("pausePlayer").value("resolved", false));
  const Json local = awaitEvent("onLocalMediaProgressUpdate", {}, from);
  ASSERT_TRUE(local.is_object());
  EXPECT_EQ(local["id"], item.id);
  EXPECT_EQ(local["localLibraryItemId"], item.id);
  // Started at 2 and paused past 3, the reported time must exceed 2.9.
  EXPECT_GT(local.value("currentTime", 0.0), 2.9);
}

// The fake server answers the direct-play tracks with 500 and keeps offering direct play.
TEST_F(AudioPlayerStdio, AFailingStreamIsRestartedOnceWithTranscodingThenReportedAndTheNextPrepareWorks) {
  start();
  connect();
  const std::string playPath = std::string("/api/items/") + Book::id + "/play";
  // serveBook leaves session-2 as the play path's lasting answer; answerOnce then puts session-1
  // in front for the first request only.
  for (const char* id : {"session-1", "session-2"}) {
    PlaybackSession session = bookSession(id, 0);
    serveBook(session);
    for (int n = 1; n <= Book::tracks; ++n)
      server->answer("GET", "/public/session/" + session.id + "/track/" + std::to_string(n),
                     FakeAnswer::text("no such track", 500));
  }
  server->answerOnce("POST", playPath, FakeAnswer::json(store::encodeJson(bookSession("session-1", 0))));

  const std::size_t from = mark();
  EXPECT_EQ(prepareBook()["id"], "session-1");
  std::size_t restarted = 0;
  // The restart shows as a second onPlaybackSession, for session-2, and one onPlaybackFailed
  // follows it.
  EXPECT_TRUE(awaitEvent(
                  "onPlaybackSession", [](const Json& d) { return d["id"] == "session-2"; }, from, &restarted)
                  .is_object());
  EXPECT_EQ(awaitEvent("onPlaybackFailed", {}, restarted), (Json{{"value", "Playback Error"}}));

  const auto starts = server->requestsTo(playPath);
  ASSERT_EQ(starts.size(), 2u);
  // The first request asks for no transcoding with an empty forceTranscode, and the restart asks
  // for it with "1"; exactly two requests show that the restart happens once.
  EXPECT_EQ(Json::parse(starts[0].body)["forceTranscode"], "");
  EXPECT_EQ(Json::parse(starts[1].body)["forceTranscode"], "1");
  // One onPrepareMedia: the restart sends no new prepare event.
  EXPECT_EQ(countEvents("onPrepareMedia", from), 1u);
  EXPECT_EQ(countEvents("onPlaybackFailed", from), 1u);

  // A streamed session-3 plays afterwards, so the failure left no stuck player behind.
  serveBook(bookSession("session-3", 2));
  EXPECT_EQ(prepareBook()["id"], "session-3");
  EXPECT_TRUE(waitForTime(0.5));
}

// The direct-play tracks fail and the server refuses the transcoded session that would replace
// them: that ends in one playback failure rather than a player that still says it plays.
TEST_F(AudioPlayerStdio, ATranscodedRestartThatCannotStartIsAPlaybackFailure) {
  start();
  connect();
  const std::string playPath = std::string("/api/items/") + Book::id + "/play";
  const PlaybackSession session = bookSession("session-1", 0);
  serveBook(session);
  for (int n = 1; n <= Book::tracks; ++n)
    server->answer("GET", "/public/session/" + session.id + "/track/" + std::to_string(n),
                   FakeAnswer::text("no such track", 500));
  // The first play request gets session-1; the second, the transcoding restart, gets a 503.
  server->answerOnce("POST", playPath, FakeAnswer::json(store::encodeJson(session)));
  server->answerOnce("POST", playPath, FakeAnswer::text("unavailable", 503));

  const std::size_t from = mark();
  EXPECT_EQ(prepareBook()["id"], "session-1");
  EXPECT_EQ(awaitEvent("onPlaybackFailed", {}, from), (Json{{"value", "Playback Error"}}));
  EXPECT_EQ(server->requestsTo(playPath).size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a second report
  EXPECT_EQ(countEvents("onPlaybackFailed", from), 1u);
}

// A desktop of the test's own: a session bus with an unlocked keyring (gnome-keyring, in a
// throw-away home), where playerctl and dbus-send read the media controls.
TEST_F(AudioPlayerStdio, ABookPreparedThroughTheBridgeShowsInTheDesktopsMediaControls) {
  // A throw-away home with an owner-only runtime folder for the test's own bus and keyring.
  TempDir home;
  std::filesystem::create_directory(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  // HOME and the XDG folders point into the temporary home, so the keyring and the bus use nothing
  // of the user's.
  for (const auto& [name, folder] : {std::pair{"HOME", ""},
                                     {"XDG_RUNTIME_DIR", "runtime"},
                                     {"XDG_DATA_HOME", "data"},
                                     {"XDG_CONFIG_HOME", "config"},
                                     {"XDG_CACHE_HOME", "cache"}})
    ::setenv(name, (home / folder).c_str(), 1);
  PrivateBus sessionBus;
  // The first unlock makes the login keyring, the default collection the tokens go into.
  ChildProcess keyring({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
  // The line written is the keyring's password; input is closed once it is sent.
  keyring.writeLine("ltv-test-keyring");
  keyring.closeInput();
  // The program is started only once the keyring owns the secrets name on the bus.
  ASSERT_TRUE(eventually([&] { return sessionBus.hasOwner("org.freedesktop.secrets"); }));

  start();
  connect();
  serveBook(bookSession("session-1", 2));
  const auto status = [] { return outputOf({"playerctl", "--player=lyretomevault", "status"}); };
  // The track's metadata as the desktop reads it, white space folded. (playerctl's own metadata
  // command skips a player that cannot play, which the player is not until it takes remote commands.)
  const auto metadata = [] {
    const std::string reply =
        outputOf({"dbus-send", "--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.lyretomevault",
                  "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                  "string:org.mpris.MediaPlayer2.Player", "string:Metadata"});
    std::string folded;
    // Each run of white space becomes one space and leading white space is dropped, so dbus-send's
    // reply becomes one searchable string.
    for (const char c : reply)
      if (!std::isspace(static_cast<unsigned char>(c))) folded += c;
      else if (!folded.empty() && folded.back() != ' ') folded += ' ';
    return folded;
  };
  const auto shows = [&](const std::string& key, const std::string& value) {
    // Matches a dictionary entry as dbus-send prints it: the key, then its variant.
    return metadata().find("string \"" + key + "\" variant " + value) != std::string::npos;
  };

  ASSERT_TRUE(prepareBook().is_object());
  EXPECT_TRUE(eventually([&] { return status() == "Playing"; }, {}, test::costlyLooks));
  // In chapter mode the title is the chapter's, and the book is the album.
  EXPECT_TRUE(eventually(
      [&] {
        return shows("xesam:title", "string \"Chapter 1\"") && shows("xesam:album", "string \"The Salt Road\"") &&
               shows("xesam:artist", "array [ string \"Mara Lindqvist\" ]");
      },
      {}, test::costlyLooks))
      << metadata();
  // With chapter mode off, the book's title becomes the track title.
  EXPECT_EQ(call("setChapterTrack", {{"enabled", false}}).count("data"), 0u);
  EXPECT_TRUE(eventually([&] { return shows("xesam:title", "string \"The Salt Road\""); }, {}, test::costlyLooks))
      << metadata();

  EXPECT_EQ(call("closePlayback").count("data"), 0u);
  // Closing playback shows as Stopped in the media controls.
  EXPECT_TRUE(eventually([&] { return status() == "Stopped"; }, {}, test::costlyLooks));
}

TEST_F(AudioPlayerStdio, AMeteredNetworkIsReportedAsNotUnmetered) {
  PrivateBus systemBus(PrivateBus::Kind::system);
  StandInNetworkManager networkManager(systemBus.address());
  start({"GIO_USE_NETWORK_MONITOR=networkmanager"});

  networkManager.setMetered(true);
  std::size_t metered = 0;
  // The event carries whether the network is unmetered, so a metered network gives false.
  ASSERT_TRUE(awaitEvent("onNetworkMeteredChanged", isFalse, 0, &metered).is_object());
  networkManager.setMetered(false);
  std::size_t unmetered = 0;
  ASSERT_TRUE(awaitEvent("onNetworkMeteredChanged", isTrue, metered, &unmetered).is_object());
  // A drop to limited connectivity is reported as false as well.
  networkManager.setConnectivity(StandInNetworkManager::connectedGlobal, StandInNetworkManager::limited);
  EXPECT_TRUE(awaitEvent("onNetworkMeteredChanged", isFalse, unmetered).is_object());
}

}  // namespace
}  // namespace ltv::test
