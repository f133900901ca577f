// How often the process wakes up while the engine plays, at 1.0 and at 2.0, and while it is
// paused, beside a bare playbin with the same tempo filter doing the same in the same run: the
// context switches of all the process's threads per second, on GStreamer's silent real-time sink.

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gst/gst.h>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "bench/BarePlaybin.hpp"
#include "bench/BenchData.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "platform/system/FileLocations.hpp"

namespace {

constexpr auto kWindow = std::chrono::seconds(5);

// Voluntary and involuntary context switches of every thread of the process so far.
long contextSwitches() {
  long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  closedir(tasks);
  return total;
}

double wakeupsPerSecond() {
  const long before = contextSwitches();
  std::this_thread::sleep_for(kWindow);
  return double(contextSwitches() - before - 1) / std::chrono::duration<double>(kWindow).count();
}

void report(const char* what, double perSecond) { std::printf("%-28s %8.1f wake-ups/s\n", what, perSecond); }

}  // namespace

int main() {
  ltv::bench::BenchData data;
  const auto documents = ltv::sys::documentFolders().front();
  std::filesystem::create_directories(documents / "book");
  const auto track = documents / "book" / "track.wav";
  if (std::system(("sox -n -r 44100 -c 2 " + track.string() + " synth 120 sine 440").c_str()) != 0) return 1;

  // The bare baseline: a playbin on the same file, with the same sink and tempo filter.
  gst_init(nullptr, nullptr);
  const std::string uri = "file://" + track.string();
  GstElement* playbin = ltv::bench::startBarePlaybin(uri, true);
  report("bare playbin, playing", wakeupsPerSecond());
  gst_element_set_state(playbin, GST_STATE_PAUSED);
  gst_element_get_state(playbin, nullptr, nullptr, GST_CLOCK_TIME_NONE);
  report("bare playbin, paused", wakeupsPerSecond());
  ltv::bench::stopBarePlaybin(playbin);
  playbin = ltv::bench::startBarePlaybin(uri, true, 2.0);
  report("bare playbin, playing at 2.0", wakeupsPerSecond());
  ltv::bench::stopBarePlaybin(playbin);

  // The engine on a stored session of the downloaded file, with its observers.
  LocalFile file;
  file.id = "file-1";
  file._contentUrl = "book/track.wav";
  PlaybackSession session;
  session.id = "session-1";
  session.libraryItemId = "li_1";
  session.playMethod = PlaybackSession::kLocal;
  session.duration = 120;
  AudioTrack audioTrack;
  audioTrack.index = 1;
  audioTrack.duration = 120;
  audioTrack.localFileId = file.id;
  session.audioTracks.push_back(audioTrack);
  ltv::store::Store::open()->write([&](ltv::store::Transaction& tx) {
    tx.addOrUpdate(file);
    tx.addOrUpdate(session);
  });
  ltv::media::installMediaServices(
      {[] { return ltv::media::makeGStreamerQueuePlayer({.audioSink = "fake"}); }, nullptr, nullptr, nullptr});
  auto& mainLoop = ltv::dispatch::MainRunLoop::shared();
  std::thread loop([&] { mainLoop.run(); });
  std::shared_ptr<AudioPlayer> player;
  mainLoop.sync([&] { player = AudioPlayer::make("session-1", true, 1.0f); });
  while (player->status() != PlayerStatus::playing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  report("engine, playing", wakeupsPerSecond());
  mainLoop.sync([&] { player->pause(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the pause's progress sync ends
  report("engine, paused", wakeupsPerSecond());
  mainLoop.sync([&] { player->destroy(); });
  mainLoop.sync([&] { player = AudioPlayer::make("session-1", true, 2.0f); });
  while (player->status() != PlayerStatus::playing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  report("engine, playing at 2.0", wakeupsPerSecond());
  mainLoop.sync([&] { player->destroy(); });
  player.reset();
  mainLoop.stop();
  loop.join();
  return 0;
}
