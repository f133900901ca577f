// The GStreamer queue player in one run, each figure beside a bare playbin measured in the same
// run: wake-ups per second while paused, playing, and playing at 2.0, from disk and over loopback
// HTTP (every context switch of every thread of a process that holds only the player, or only a
// bare playbin with the same tempo filter given the same rate, counted from outside over 3 s, in
// rounds that alternate which goes first; medians with their ranges), resident memory of a
// 50-item queue playing beside a bare playbin program playing the same file (each in a process
// of its own), and the gap in the time at a change of item at rate 2.0 (the largest distance of
// the read time from the wall clock), from disk and over loopback HTTP.
//
// Usage: player_session_bench            (all figures)
//        player_session_bench --rss ours|bare URI   (one memory measurement, for the parent)
//        player_session_bench --hold ours|bare paused|playing RATE URI   (a player to count, for the parent)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gst/gst.h>
#include <httplib.h>

#include "bench/BarePlaybin.hpp"
#include "bench/Spread.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/media/gstreamer/GStreamerDecoderRanks.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "tests/support/ChildProcess.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ltv::media::PlayerItem;
using ltv::media::QueuePlayer;

// Voluntary and involuntary context switches of every thread of the process.
long switchesOf(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

std::shared_ptr<PlayerItem> itemAt(const std::string& url) {
  return std::make_shared<PlayerItem>(ltv::media::UrlAsset{url, {}});
}

void waitUntil(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The engine's observers: one each second and one each 15 seconds.
struct Observers {
  ltv::dispatch::SerialQueue queue{"bench.observers"};
  explicit Observers(QueuePlayer& player) {
    player.addPeriodicTimeObserver(1, queue, [](double) {});
    player.addPeriodicTimeObserver(15, queue, [](double) {});
  }
};

// In a process of its own, whose main thread then waits for the end of its input: the player or
// a bare playbin (decoding with the decoder the player prefers), paused on the file or playing
// it at the rate, once its playback moves.
int holdPlayer(const std::string& mode, const std::string& state, double rate, const std::string& uri) {
  gst_init(nullptr, nullptr);
  const bool playing = state == "playing";
  char ignored[64];
  if (mode == "ours") {
    auto player = ltv::media::makeGStreamerQueuePlayer({.audioSink = "fake"});
    Observers observers(*player);
    player->setDefaultRate(float(rate));
    auto item = itemAt(uri);
    player->insert(item, nullptr);
    waitUntil([&] { return item->status() == ltv::media::ItemStatus::readyToPlay; });
    if (playing) {
      player->play();
      waitUntil([&] { return player->currentTime() > 0; });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (::read(0, ignored, sizeof ignored) > 0) {
    }
  } else {
    ltv::media::preferLightDecoders();
    GstElement* playbin = ltv::bench::startBarePlaybin(uri, playing, rate);
    std::printf("ready\n");
    std::fflush(stdout);
    while (::read(0, ignored, sizeof ignored) > 0) {
    }
    ltv::bench::stopBarePlaybin(playbin);
  }
  return 0;
}

double wakeUpsPerSecondOfChild(const std::string& self, const std::string& mode, const std::string& state, double rate,
                               const std::string& uri) {
  ltv::test::ChildProcess child({self, "--hold", mode, state, std::to_string(rate), uri});
  if (!child.readLine()) throw std::runtime_error("the " + mode + " player did not start");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  constexpr auto during = std::chrono::seconds(3);
  const long before = switchesOf(child.pid());
  std::this_thread::sleep_for(during);
  const long after = switchesOf(child.pid());
  child.closeInput();
  child.wait();
  return double(after - before) / double(during.count());
}

using ltv::bench::Spread;
using ltv::bench::spreadOf;

void wakeUps(const std::string& self, const char* where, const std::string& uri) {
  constexpr int kRounds = 5;
  for (const auto& [state, rate] : {std::pair<std::string, double>{"paused", 1}, {"playing", 1}, {"playing", 2}}) {
    std::vector<double> ours, bare;
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2) {
        ours.push_back(wakeUpsPerSecondOfChild(self, "ours", state, rate, uri));
        bare.push_back(wakeUpsPerSecondOfChild(self, "bare", state, rate, uri));
      } else {
        bare.push_back(wakeUpsPerSecondOfChild(self, "bare", state, rate, uri));
        ours.push_back(wakeUpsPerSecondOfChild(self, "ours", state, rate, uri));
      }
    }
    const Spread o = spreadOf(ours), b = spreadOf(bare);
    std::printf("wake-ups per second, %s, %s at %.1f, %d rounds: ours %.1f (%.1f-%.1f), bare playbin %.1f (%.1f-%.1f)",
                where, state.c_str(), rate, kRounds, o.median, o.least, o.greatest, b.median, b.least, b.greatest);
    if (b.median > 0) std::printf(" (ratio %.2f)", o.median / b.median);
    std::printf("\n");
  }
}

// In a process of its own: plays, then prints the resident kilobytes after two seconds.
int residentWhilePlaying(const std::string& mode, const std::string& uri) {
  gst_init(nullptr, nullptr);
  if (mode == "ours") {
    auto player = ltv::media::makeGStreamerQueuePlayer({.audioSink = "fake"});
    Observers observers(*player);
    for (int i = 0; i < 50; ++i) player->insert(itemAt(uri), nullptr);
    player->play();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%ld\n", residentKilobytes());
  } else {
    GstElement* playbin = ltv::bench::startBarePlaybin(uri, true);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%ld\n", residentKilobytes());
    ltv::bench::stopBarePlaybin(playbin);
  }
  return 0;
}

long residentOfChild(const std::string& self, const std::string& mode, const std::string& uri) {
  FILE* child = ::popen((self + " --rss " + mode + " " + uri).c_str(), "r");
  long kilobytes = -1;
  if (child && std::fscanf(child, "%ld", &kilobytes) != 1) kilobytes = -1;
  if (child) ::pclose(child);
  return kilobytes;
}

// Two items of `seconds` each at rate 2.0: the time read every millisecond across the change,
// against the wall clock from a moment before it.
void gapAtChange(const char* where, const std::string& first, const std::string& second, double seconds) {
  auto player = ltv::media::makeGStreamerQueuePlayer({.audioSink = "fake"});
  auto one = itemAt(first), two = itemAt(second);
  player->setDefaultRate(2.0f);
  player->insert(one, nullptr);
  player->insert(two, one);
  player->play();
  const auto time = [&] {
    while (true) {
      auto item = player->currentItem();
      const double t = player->currentTime();
      if (item == player->currentItem()) return (item == two ? seconds : 0) + t;
    }
  };
  waitUntil([&] { return time() > seconds - 1.0; });
  const auto start = Clock::now();
  const double from = time();
  double worst = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < 1.5) {
    const double expected = from + 2.0 * std::chrono::duration<double>(Clock::now() - start).count();
    worst = std::max(worst, std::abs(time() - expected));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("time at a change of item at rate 2.0, %s: at most %.0f ms from the wall clock\n", where, worst * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--rss") return residentWhilePlaying(argv[2], argv[3]);
  if (argc == 6 && std::string(argv[1]) == "--hold") return holdPlayer(argv[2], argv[3], std::stod(argv[4]), argv[5]);
  gst_init(nullptr, nullptr);
  const auto folder = std::filesystem::temp_directory_path() / ("ltv-session-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // Two short items for the change; for the wake-ups an MP3, as most books come, long enough
  // to play on at 2.0 to the end of a count.
  const std::string a = (folder / "a.wav").string(), b = (folder / "b.wav").string(),
                    book = (folder / "book.mp3").string();
  for (const auto& [file, seconds, frequency] :
       {std::tuple{a, 5, 440}, std::tuple{b, 5, 550}, std::tuple{book, 30, 440}})
    if (std::system(("sox -n -r 44100 -c 2 " + file + " synth " + std::to_string(seconds) + " sine " +
                     std::to_string(frequency) + " >/dev/null 2>&1")
                        .c_str()) != 0)
      return 1;

  httplib::Server server;
  server.set_mount_point("/", folder.string());
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  wakeUps(self, "from disk", "file://" + book);
  wakeUps(self, "over HTTP", origin + "book.mp3");
  const long ours = residentOfChild(self, "ours", "file://" + a), bare = residentOfChild(self, "bare", "file://" + a);
  std::printf("resident memory playing: 50-item queue %ld kB, bare playbin %ld kB (ratio %.2f)\n", ours, bare,
              double(ours) / double(bare));
  gapAtChange("from disk", "file://" + a, "file://" + b, 5);
  gapAtChange("over HTTP", origin + "a.wav", origin + "b.wav", 5);
  server.stop();
  serving.join();
  std::filesystem::remove_all(folder);
  return 0;
}
