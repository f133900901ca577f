// Streams that cannot be played, one case per way a server lets the player down: each item
// fails once, within its limit, with a description that names the cause. The stall limit is
// short here; what arrived before a stall plays first.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "tests/platform/media/HttpLibraryOfThisRun.hpp"
#include "tests/support/MediaFileServer.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TricklingServer.hpp"

namespace ltv::media {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStallLimit = std::chrono::seconds(3);

struct Case {
  const char* name;
  std::string (*url)();
  const char* cause;  // in the description, in any case
  std::chrono::milliseconds within;
  double playsAtLeast = 0;  // seconds of what arrived that play before the failure
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GStreamerStreamFailuresTest : public ::testing::TestWithParam<Case> {
 public:
  static test::TempDir* folder;
  static test::MediaFileServer* server;
  static test::TricklingServer* trickle;

 protected:
  static void SetUpTestSuite() {
    folder = new test::TempDir;
    const auto dir = folder->path().string();
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + dir + "/a440.wav synth 3 sine 440 >/dev/null 2>&1").c_str()),
              0);
    // Text that the type finder knows for what it is: no decoder takes it.
    std::string page = "<!DOCTYPE html>\n<html><head><title>Notes</title></head><body>\n";
    for (int line = 0; line < 100; ++line) page += "<p>these are notes, not sound</p>\n";
    page += "</body></html>\n";
    for (const char* name : {"notes.mp3", "notes.html"}) std::ofstream(folder->path() / name) << page;
    server = new test::MediaFileServer(dir);
    // A byte a millisecond: about a thirtieth of what the file plays.
    std::ifstream in(folder->path() / "a440.wav", std::ios::binary);
    trickle =
        new test::TricklingServer(std::string(std::istreambuf_iterator<char>(in), {}), std::chrono::milliseconds(1));
  }
  static void TearDownTestSuite() {
    delete trickle;
    delete server;
    delete folder;
  }
};

test::TempDir* GStreamerStreamFailuresTest::folder = nullptr;
test::MediaFileServer* GStreamerStreamFailuresTest::server = nullptr;
test::TricklingServer* GStreamerStreamFailuresTest::trickle = nullptr;

std::string lower(std::string text) {
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST_P(GStreamerStreamFailuresTest, FailsOnceWithinItsLimitNamingTheCause) {
  const Case c = GetParam();
  // Declared before the player, whose end joins its thread: an observer call under way there
  // finishes before these go.
  std::mutex mutex;
  std::condition_variable changed;
  int failures = 0;
  auto player = makeGStreamerQueuePlayer({.audioSink = "fake", .stallLimit = kStallLimit});
  auto item = std::make_shared<PlayerItem>(UrlAsset{c.url(), {}});
  auto observation = item->observeStatus([&](ItemStatus status, ItemStatus) {
    std::lock_guard lock(mutex);
    if (status == ItemStatus::failed) ++failures;
    changed.notify_all();
  });
  // The furthest the time came, read as a listener's display would.
  std::atomic<double> furthest{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (const double time = player->currentTime(); time > furthest) furthest = time;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  player->insert(item, nullptr);
  player->play();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, c.within + test::patience, [&] { return failures > 0; }));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a second report
  done = true;
  watcher.join();
  const std::string description = item->errorDescription().value_or("");
  std::cout << c.name << ": failed after " << took.count() << " ms: \"" << description << "\"\n";
  EXPECT_LT(took, c.within);
  EXPECT_NE(lower(description).find(c.cause), std::string::npos) << description;
  EXPECT_EQ(description.find("127.0.0.1"), std::string::npos) << "no URL in the description";
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures, 1);
  EXPECT_GE(furthest.load(), c.playsAtLeast);
  test::expectTheHttpLibraryOfThisRun();
}

using Suite = GStreamerStreamFailuresTest;
const auto kSoon = std::chrono::milliseconds(2000);
const auto kStall = std::chrono::milliseconds(kStallLimit) + std::chrono::milliseconds(1000);

INSTANTIATE_TEST_SUITE_P(
    Servers, GStreamerStreamFailuresTest,
    ::testing::Values(
        Case{"refused", [] { return test::MediaFileServer::refusingUrl("/file/a440.wav"); }, "refused", kSoon},
        Case{"notFound", [] { return Suite::server->url("/file/missing.wav"); }, "http status 404", kSoon},
        Case{"headersThenNothing", [] { return Suite::server->url("/silent/a440.wav"); }, "stalled", kStall},
        // 1.5 s of the file came.
        Case{"partOfTheBodyThenNothing", [] { return Suite::server->url("/half/a440.wav"); }, "stalled", kStall, 1.2},
        Case{"trickleSlowerThanPlayback", [] { return Suite::trickle->address() + "/a440.wav"; }, "stalled", kStall},
        Case{"notAudioAsAudio", [] { return Suite::server->url("/file/notes.mp3"); }, "not audio", kSoon},
        Case{"notAudioAsAPage", [] { return Suite::server->url("/file/notes.html"); }, "not audio", kSoon}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ltv::media
