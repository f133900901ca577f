// Time from making a player to its first ready item, and to playing, for a local file and a
// streamed one, beside a bare playbin in this process and gst-launch-1.0 playbin (which also
// pays for starting a process and loading GStreamer) on the same URI and the same silent
// real-time sink.

#include <benchmark/benchmark.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include <gst/gst.h>

#include "bench/BarePlaybin.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
  std::filesystem::path folder;
  httplib::Server server;
  int port = 0;
  std::thread thread;

  Fixture() {
    folder = std::filesystem::temp_directory_path() / ("ltv-media-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "tone.mp3").string();
    if (std::system(("sox -n -r 44100 -c 2 " + file + " synth 0.3 sine 440 >/dev/null 2>&1").c_str()) != 0)
      std::abort();
    server.set_mount_point("/file", folder.string());
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    warmUp();
  }
  // GStreamer's start-up and the first load of its plug-ins are paid once, outside the figures.
  void warmUp() {
    auto player = ltv::media::makeGStreamerQueuePlayer({.audioSink = "fake"});
    auto item = std::make_shared<ltv::media::PlayerItem>(ltv::media::UrlAsset{uri(true), {}});
    player->insert(item, nullptr);
    while (item->status() == ltv::media::ItemStatus::unknown) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Fixture() {
    server.stop();
    thread.join();
    std::filesystem::remove_all(folder);
  }
  std::string uri(bool streamed) const {
    return streamed ? "http://127.0.0.1:" + std::to_string(port) + "/file/tone.mp3"
                    : "file://" + (folder / "tone.mp3").string();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// state.range(0): 0 local, 1 streamed; range(1): 0 until ready, 1 until playing.
void ourPlayer(benchmark::State& state) {
  const bool streamed = state.range(0) == 1, untilPlaying = state.range(1) == 1;
  const std::string uri = fixture().uri(streamed);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto player = ltv::media::makeGStreamerQueuePlayer({.audioSink = "fake"});
    auto item =
        std::make_shared<ltv::media::PlayerItem>(ltv::media::UrlAsset{uri, {{"Authorization", "Bearer bench"}}});
    std::promise<void> ready;
    auto observation = item->observeStatus([&](ltv::media::ItemStatus status, ltv::media::ItemStatus) {
      if (status == ltv::media::ItemStatus::readyToPlay) ready.set_value();
    });
    player->insert(item, nullptr);
    if (untilPlaying) player->play();
    ready.get_future().wait();
    if (untilPlaying)
      while (!(player->currentTime() > 0)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    observation.invalidate();
    player.reset();
  }
}

void barePlaybin(benchmark::State& state) {
  const bool untilPlaying = state.range(1) == 1;
  const std::string uri = fixture().uri(state.range(0) == 1);
  for (auto _ : state) {
    const auto start = Clock::now();
    GstElement* playbin = ltv::bench::startBarePlaybin(uri, untilPlaying);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ltv::bench::stopBarePlaybin(playbin);
  }
}

// gst-launch reports "Pipeline is PREROLLED" (ready) and then sets the pipeline to PLAYING.
void gstLaunch(benchmark::State& state) {
  const bool untilPlaying = state.range(1) == 1;
  const std::string command =
      "gst-launch-1.0 playbin uri=" + fixture().uri(state.range(0) == 1) + " audio-sink='fakesink sync=true' 2>&1";
  for (auto _ : state) {
    const auto start = Clock::now();
    FILE* output = ::popen(command.c_str(), "r");
    char line[1024];
    // A stream says "Prerolled, waiting for buffering to finish..." instead of PREROLLED.
    auto reached = [&](const char* text) {
      return untilPlaying ? std::strstr(text, "pipeline to PLAYING") != nullptr
                          : std::strstr(text, "PREROLLED") || std::strstr(text, "Prerolled");
    };
    while (std::fgets(line, sizeof line, output) && !reached(line)) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ::pclose(output);
  }
}

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"streamed", "untilPlaying"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
}

BENCHMARK(ourPlayer)->Apply(arguments);
BENCHMARK(barePlaybin)->Apply(arguments);
BENCHMARK(gstLaunch)->Apply(arguments);

}  // namespace
