// From "prepareLibraryItem" to the first "onPlayingUpdate" true, through the bridge and both
// plug-ins, against the fake media server: the session request, the store, the engine, GStreamer
// streaming the first track. Beside it, a bare playbin on the same URL, with the same silent
// real-time sink, until its position moves.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <unistd.h>

#include "App/App/AppDelegate.hpp"
#include "App/App/plugins/LtvAudioPlayer.hpp"
#include "App/App/plugins/LtvDatabase.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "bench/BarePlaybin.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "platform/shell/Bridge.hpp"
#include "platform/store/Record.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/Keychain.hpp"
#include "platform/system/KeychainFileStore.hpp"
#include "tests/support/FakeClient.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ltv::Json;

// One path serves three uses: the fake server's track answer, each session's track contentUrl, and
// the bare playbin's URI.
constexpr const char* kTrackPath = "/api/items/bench-book/file/ino-1";

struct Fixture {
  // The process id keeps concurrent runs from sharing a folder.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ltv-audio-player-bench-" + std::to_string(::getpid()));
  ltv::test::FakeMediaServer server;
  std::thread mainThread;
  std::unique_ptr<ltv::shell::Bridge> bridge;
  std::shared_ptr<ltv::test::FakeClient> client = std::make_shared<ltv::test::FakeClient>();
  int lastId = 0;
  int sessions = 0;

  Fixture() {
    std::filesystem::create_directories(folder);
    const std::string track = (folder / "track.wav").string();
    // Synthesises a 5-second stereo 44.1 kHz tone, matching the 5 seconds in session(); without
    // sox the run aborts.
    if (std::system(("sox -n -r 44100 -c 2 " + track + " synth 5 sine 440 >/dev/null 2>&1").c_str()) != 0) std::abort();
    std::ifstream file(track, std::ios::binary);
    server.answer("GET", kTrackPath,
                  {.body = std::string{std::istreambuf_iterator<char>(file), {}}, .contentType = "audio/wav"});

    ltv::sys::setDataDirectory(folder / "data");
    ltv::sys::installKeychain(std::make_shared<ltv::sys::KeychainFileStore>());
    // The data folder, the keychain and the store configuration are set before the plug-ins are
    // registered.
    ltv::store::Configuration::setDefaultConfiguration(AppDelegate::makeStoreConfiguration());
    ltv::media::installMediaServices(
        {.makeQueuePlayer = [] { return ltv::media::makeGStreamerQueuePlayer({.audioSink = "fake"}); },
         .audioSession = {},
         .nowPlayingCenter = {},
         .remoteCommandCenter = {}});
    // The main run loop gets a thread of its own; the destructor stops the loop and joins this
    // thread.
    mainThread = std::thread([] { ltv::dispatch::MainRunLoop::shared().run(); });
    bridge = std::make_unique<ltv::shell::Bridge>();
    bridge->registerPluginInstance(std::make_unique<LtvDatabase>());
    bridge->registerPluginInstance(std::make_unique<LtvAudioPlayer>());
    bridge->connect(client);
    call("LtvDatabase", "setCurrentServerConnectionConfig",
         {{"address", server.address()}, {"username", "bench"}, {"version", "2.22.0"}, {"token", "bench-token"}});
    // Without this listener, no onPlayingUpdate event would reach the client's messages for
    // prepareUntilPlaying to find.
    call("LtvAudioPlayer", "addListener", {{"eventName", "onPlayingUpdate"}});
    // GStreamer's start-up and the first load of its plug-ins are paid once, outside the figures.
    prepareUntilTimeMoves();
    // Closing after the warm-up makes the first timed iteration start from a closed player, like
    // every later one.
    close();
  }

  ~Fixture() {
    // The bridge is destroyed while the main run loop still runs, and the folder is removed only
    // after the loop's thread has ended.
    bridge.reset();
    ltv::dispatch::MainRunLoop::shared().stop();
    mainThread.join();
    std::filesystem::remove_all(folder);
  }

  static PlaybackSession session(const std::string& id) {
    PlaybackSession s;
    s.id = id;
    s.libraryItemId = "bench-book";
    s.mediaType = "book";
    s.displayTitle = "Bench";
    s.playMethod = 2;
    s.duration = 5;
    AudioTrack track;
    track.index = 1;
    track.startOffset = 0;
    track.duration = 5;
    track.contentUrl = kTrackPath;
    track.mimeType = "audio/wav";
    s.audioTracks.push_back(track);
    return s;
  }

  std::string uri() const { return server.address() + kTrackPath; }

  Json call(const std::string& plugin, const std::string& method, const Json& options) {
    // Each call gets a new id, and the client's answer is matched to it.
    const std::string id = std::to_string(++lastId);
    bridge->receive(client, Json{{"id", id}, {"plugin", plugin}, {"method", method}, {"options", options}}.dump());
    return client->answer(id);
  }

  // Each start on the server is a session of its own, as the server makes them.
  void prepare() {
    const std::string id = "bench-session-" + std::to_string(++sessions);
    // answerOnce lets each prepare meet a new session id; its sync route is answered with an empty
    // object on every request.
    server.answerOnce("POST", "/api/items/bench-book/play",
                      ltv::test::FakeAnswer::json(ltv::store::encodeJson(session(id))));
    server.answer("POST", "/api/session/" + id + "/sync", ltv::test::FakeAnswer::json(Json::object()));
    call("LtvAudioPlayer", "prepareLibraryItem", {{"libraryItemId", "bench-book"}});
  }

  // False when the player did not play within the clients' patience.
  bool prepareUntilPlaying() {
    // Counted before prepare, so only messages that arrive after it are checked, not events from
    // earlier iterations.
    const std::size_t seen = client->messages().size();
    prepare();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (std::size_t next = seen; Clock::now() < deadline;) {
      // Asks for one more message than has been checked, then scans every message it was given.
      const auto messages = client->waitFor(next + 1);
      for (; next < messages.size(); ++next) {
        const Json m = Json::parse(messages[next]);
        // The defaults make messages without an event name or a value count as not playing.
        if (m.value("event", "") == "onPlayingUpdate" && m["data"].value("value", false)) return true;
      }
    }
    return false;
  }

  // The same, until "getCurrentTime" answers a time past 0, as the baseline's position.
  bool prepareUntilTimeMoves() {
    prepare();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      const Json time = call("LtvAudioPlayer", "getCurrentTime", Json::object());
      // An answer without data counts as not yet moving; polling goes on until the 20-second
      // deadline.
      if (time.contains("data") && time["data"].value("value", 0.0) > 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  void close() { call("LtvAudioPlayer", "closePlayback", Json::object()); }
};

Fixture& fixture() {
  // The fixture is built on first use and shared by both benchmarks; since timing is manual, its
  // set-up and warm-up fall outside every figure.
  static Fixture f;
  return f;
}

// state.range(0): 0 until the time moves, 1 until "onPlayingUpdate" true.
void prepareToPlaying(benchmark::State& state) {
  auto& f = fixture();
  const bool untilEvent = state.range(0) == 1;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The measured span runs from prepare until playback is seen; close is left out of it.
    if (!(untilEvent ? f.prepareUntilPlaying() : f.prepareUntilTimeMoves())) {
      state.SkipWithError("the player did not play");
      // After a failed iteration the benchmark stops, so no figures are recorded for it.
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    f.close();
  }
}

void barePlaybin(benchmark::State& state) {
  // Calling fixture() also starts the fake server and its track answer if prepareToPlaying has not
  // already done so.
  const std::string uri = fixture().uri();
  for (auto _ : state) {
    const auto start = Clock::now();
    GstElement* playbin = ltv::bench::startBarePlaybin(uri, true);
    // The span ends when startBarePlaybin returns; stopping the playbin is left out of it.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ltv::bench::stopBarePlaybin(playbin);
  }
}

// Runs once with argument 0 (until the time moves) and once with 1 (until the event); each run has
// 20 iterations timed manually, in milliseconds.
BENCHMARK(prepareToPlaying)
    ->ArgName("untilPlayingEvent")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
// The same 20 iterations, so the bare playbin's figures compare with the player's.
BENCHMARK(barePlaybin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
