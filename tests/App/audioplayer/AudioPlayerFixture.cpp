/*
 * Implements the playback fixture. The constructor points the program's environment at a silent
 * sink and at buses of the test's own, and writes three sine-wave tracks with sox. start launches
 * the program through a shell that appends its standard error to a log, and connect makes the fake
 * server the current connection. Calls get ids from a rising counter, and every event read on the
 * way, by a call or by awaitEvent, goes into the one shared events list that awaitEvent,
 * countEvents and mark index into. bookSession builds the record that serveBook scripts into the
 * server, and prepareBook asks for it.
 */
#include "tests/App/audioplayer/AudioPlayerFixture.hpp"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/store/Record.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/StdioCalls.hpp"

namespace ltv::test {

using Clock = std::chrono::steady_clock;

// The ends 5 and 9 fall inside the second (4–8) and third (8–12) four-second tracks; the last is
// the book's end, 3 × 4 = 12.
const std::vector<double>& Book::chapterEnds() {
  static const std::vector<double> ends{5, 9, 12};
  return ends;
}

AudioPlayerStdio::AudioPlayerStdio() {
  // The program plays silently in real time, and reaches neither the desktop's session bus nor
  // the machine's system bus; tests that want a bus give it one of their own.
  ::setenv("LTV_AUDIO_SINK", "fake", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (media / "no-system-bus").string()).c_str(), 1);
  // Track n is a tone of 300 + 100·n Hz, so 400, 500 and 600 Hz for tracks 1 to 3; a sox that
  // fails or is absent throws, and the fixture cannot be built.
  for (int n = 1; n <= Book::tracks; ++n) {
    const std::string command = "sox -n -r 8000 -c 1 -b 16 " + trackFile(n) + " synth " +
                                std::to_string(int(Book::trackSeconds)) + " sine " + std::to_string(300 + 100 * n) +
                                " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make " + trackFile(n));
  }
}

AudioPlayerStdio::~AudioPlayerStdio() {
  // With no program started there is nothing to close or report.
  if (!app) return;
  app->closeInput();
  // Closing input is the program's cue to end; a non-zero status, or none within the patience, is
  // a failure of its own.
  const bool ended = app->wait(patience) == 0;
  std::ifstream log(media / "app.log");
  const std::string text{std::istreambuf_iterator<char>(log), {}};
  if (!ended) ADD_FAILURE() << "the program did not end cleanly";
  // The log and the events, each event cut to 300 characters, are printed only when the test has
  // failed, so passing runs stay quiet.
  if (!HasFailure()) return;
  std::cerr << "--- the program's standard error ---\n" << text << "\n--- its events ---\n";
  for (const auto& event : events) std::cerr << event.dump().substr(0, 300) << "\n";
}

std::string AudioPlayerStdio::trackFile(int number) const {
  return (media / ("track-" + std::to_string(number) + ".wav")).string();
}

void AudioPlayerStdio::start(const std::vector<std::string>& environment) {
  // Standard error goes to a file: the player logs more than a pipe holds.
  std::vector<std::string> argv{"/usr/bin/env"};
  // The NAME=VALUE pairs go to env, which runs the shell; exec hands "$0" the program and "$@" its
  // arguments, with standard error appended to app.log, so a restart keeps adding to the same log.
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"" + (media / "app.log").string() + "\"",
                           LTV_APP_PROGRAM, "--stdio", "--data-dir", env.dataDirectory().string()});
  app = std::make_unique<ChildProcess>(argv);
  // Every event is listened for before any other call, so no event of a later call can be missed;
  // a listener that is not resolved stops the test.
  for (const char* name : {"onPlayingUpdate", "onMetadata", "onPlaybackClosed", "onSleepTimerSet", "onSleepTimerEnded",
                           "onLocalMediaProgressUpdate", "onPlaybackFailed", "onPrepareMedia", "onPlaybackSession",
                           "onNetworkMeteredChanged"})
    ASSERT_TRUE(call("addListener", {{"eventName", name}}).value("resolved", false)) << name;
}

void AudioPlayerStdio::connect() {
  // The user id and the token are the ones bookSession uses and the streaming test expects back as
  // "Bearer access-1".
  const Json answer = call("setCurrentServerConnectionConfig",
                           {{"address", server->address()},
                            {"username", "listener"},
                            {"userId", "user-1"},
                            {"version", "2.22.0"},
                            {"token", "access-1"}},
                           "LtvDatabase");
  ASSERT_TRUE(answer.value("resolved", false)) << answer;
}

Json AudioPlayerStdio::call(const std::string& method, const Json& options, const std::string& plugin) {
  // Ids count up from 1 over the fixture's life, so each answer is told apart from earlier ones;
  // events read while waiting for it land in events.
  return callOverStdio(*app, std::to_string(++lastId), plugin, method, options, events);
}

Json AudioPlayerStdio::data(const std::string& method, const Json& options) {
  const Json answer = call(method, options);
  // A non-object answer, such as nothing read, gives null without a second failure; otherwise an
  // unresolved answer fails, and null also comes back when no data was sent.
  if (!answer.is_object()) return nullptr;
  EXPECT_TRUE(answer.value("resolved", false)) << method << ": " << answer;
  return answer.value("data", Json());
}

Json AudioPlayerStdio::awaitEvent(const std::string& name, const std::function<bool(const Json&)>& matches,
                                  std::size_t from, std::size_t* at) {
  // One deadline bounds the whole wait, not each line. Stored events are scanned from `from`
  // first, and new lines are read only once the scan passes the end; answers, which carry no
  // "event", are dropped. Since events stay stored, a later search with a later `from` can find
  // events that arrived during an earlier wait.
  const auto deadline = Clock::now() + patience;
  for (std::size_t i = from;; ++i) {
    while (i >= events.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return nullptr;
      auto line = app->readLine(left);
      // A read that times out or ends gives null, the same as no matching event.
      if (!line) return nullptr;
      Json message = Json::parse(*line);
      if (message.contains("event")) events.push_back(std::move(message));
    }
    const Json& event = events[i];
    if (event["event"] == name && (!matches || matches(event["data"]))) {
      if (at) *at = i;
      return event["data"];
    }
  }
}

std::size_t AudioPlayerStdio::countEvents(const std::string& name, std::size_t from) const {
  std::size_t count = 0;
  // The comparison's bool adds 0 or 1.
  for (std::size_t i = from; i < events.size(); ++i) count += events[i]["event"] == name;
  return count;
}

double AudioPlayerStdio::currentTime() {
  const Json time = data("getCurrentTime");
  // -1 stands for a missing answer or value, which no book time can be, so waitForTime and reaches
  // keep polling.
  return time.is_object() ? time.value("value", -1.0) : -1;
}

bool AudioPlayerStdio::waitForTime(double time) {
  const auto deadline = Clock::now() + patience;
  // Polls every 50 ms; true as soon as the time is strictly past `time`, false once the patience
  // runs out.
  while (Clock::now() < deadline) {
    if (currentTime() > time) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

::testing::AssertionResult AudioPlayerStdio::reaches(double target, double tolerance) {
  // The last reading goes into the failure message.
  double time = -1;
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    time = currentTime();
    if (std::abs(time - target) <= tolerance) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure() << "the time stayed at " << time << ", not " << target;
}

PlaybackSession AudioPlayerStdio::bookSession(const std::string& sessionId, std::int64_t playMethod) const {
  PlaybackSession session;
  session.id = sessionId;
  session.userId = "user-1";
  session.libraryItemId = Book::id;
  session.mediaType = "book";
  session.displayTitle = Book::title;
  session.displayAuthor = "Mara Lindqvist";
  session.playMethod = playMethod;
  session.duration = Book::trackSeconds * Book::tracks;
  double start = 0;
  // Each chapter starts at the end of the one before: 0–5, 5–9 and 9–12, with ids 0 to 2 and
  // titles Chapter 1 to 3.
  for (std::size_t i = 0; i < Book::chapterEnds().size(); ++i) {
    session.chapters.push_back({.id = std::int64_t(i),
                                .start = start,
                                .end = Book::chapterEnds()[i],
                                .title = "Chapter " + std::to_string(i + 1)});
    start = Book::chapterEnds()[i];
  }
  for (int n = 1; n <= Book::tracks; ++n) {
    AudioTrack track;
    track.index = n;
    // Track n starts at 4 × (n − 1), so track 3 covers 8–12 and a seek to 9 lands one second into
    // it.
    track.startOffset = Book::trackSeconds * (n - 1);
    track.duration = Book::trackSeconds;
    track.title = "track-" + std::to_string(n) + ".wav";
    track.contentUrl = std::string("/api/items/") + Book::id + "/file/ino-" + std::to_string(n);
    track.mimeType = "audio/wav";
    session.audioTracks.push_back(track);
  }
  return session;
}

void AudioPlayerStdio::serveBook(const PlaybackSession& session) {
  // The play path answers this session, and the sync path an empty object so progress reports
  // succeed.
  server->answer("POST", std::string("/api/items/") + Book::id + "/play", FakeAnswer::json(store::encodeJson(session)));
  server->answer("POST", "/api/session/" + session.id + "/sync", FakeAnswer::json(Json::object()));
  for (int n = 1; n <= Book::tracks; ++n) {
    std::ifstream file(trackFile(n), std::ios::binary);
    FakeAnswer audio{.body = std::string{std::istreambuf_iterator<char>(file), {}}, .contentType = "audio/wav"};
    // Each track's audio is served under two paths: its content URL, streamed with the bearer
    // token (method 2), and the public session track path for direct play (method 0), so one
    // script serves either play method.
    server->answer("GET", session.audioTracks[std::size_t(n - 1)].contentUrl.value(), audio);
    server->answer("GET", "/public/session/" + session.id + "/track/" + std::to_string(n), audio);
  }
}

Json AudioPlayerStdio::prepareBook(Json options) {
  // Any libraryItemId given in the options is replaced by the book's.
  options["libraryItemId"] = Book::id;
  return data("prepareLibraryItem", options);
}

}  // namespace ltv::test
