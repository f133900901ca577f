// Many seeks over HTTP in quick succession, as a listener scrubbing through a streamed book does:
// random targets, targets just before a track's end, into other tracks, in bursts 0-15 ms apart, paused and
// playing, at 1.0 and 2.0. The process must live through them, every seek must complete exactly
// once, and afterwards the player still plays where it is sent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "tests/platform/media/HttpLibraryOfThisRun.hpp"
#include "tests/support/MediaFileServer.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::media {
namespace {

constexpr int kTracks = 5;
constexpr double kTrackSeconds = 2;
constexpr int kSeeks = 300;

TEST(GStreamerSeekStressTest, ManyQuickSeeksAcrossAStreamedBookEachCompleteOnce) {
  test::TempDir folder;
  for (int i = 0; i < kTracks; ++i)
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + (folder / ("track" + std::to_string(i) + ".wav")).string() +
                           " synth 2 sine " + std::to_string(300 + 100 * i) + " >/dev/null 2>&1")
                              .c_str()),
              0);
  test::MediaFileServer server(folder.path().string());
  auto player = makeGStreamerQueuePlayer({.audioSink = "fake"});
  std::vector<std::shared_ptr<PlayerItem>> tracks;
  for (int i = 0; i < kTracks; ++i)
    tracks.push_back(
        std::make_shared<PlayerItem>(UrlAsset{server.url("/file/track" + std::to_string(i) + ".wav"), {}}));
  // As the engine moves to another track: the queue from that track on.
  const auto queueFrom = [&](int first) {
    player->removeAllItems();
    for (int i = first; i < kTracks; ++i) player->insert(tracks[i], i == first ? nullptr : tracks[i - 1]);
  };
  queueFrom(0);
  player->play();

  std::mt19937 random(20261217);
  std::atomic<int> completions{0};
  std::mutex mutex;
  std::vector<int> completedPerSeek(kSeeks, 0);
  for (int n = 0; n < kSeeks; ++n) {
    const int kind = int(random() % 10);
    if (kind == 0) player->pause();
    if (kind == 1) player->setRate(2.0f);
    if (kind == 2) player->setRate(1.0f);
    if (kind == 3) queueFrom(int(random() % kTracks));
    // A third of the targets lie in the last quarter second of the track.
    const double target = random() % 3 == 0 ? kTrackSeconds - 0.25 * double(random() % 1000) / 1000
                                            : kTrackSeconds * double(random() % 1000) / 1000;
    player->seek(target, random() % 2 ? SeekTolerance::zero() : SeekTolerance::playerDefault(), [&, n](bool) {
      std::lock_guard lock(mutex);
      ++completedPerSeek[n];
      ++completions;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 16));
  }

  // The last seek lands, and playback goes on from there.
  queueFrom(1);
  std::atomic<bool> landed{false};
  player->seek(0.5, SeekTolerance::zero(), [&](bool finished) { landed = finished; });
  player->setRate(1.0f);
  ASSERT_TRUE(test::eventually([&] { return landed.load(); }));
  EXPECT_EQ(player->currentItem(), tracks[1]);
  ASSERT_TRUE(test::eventually([&] { return player->currentTime() > 0.8; }));
  ASSERT_TRUE(test::eventually([&] { return completions.load() == kSeeks; }));
  std::lock_guard lock(mutex);
  for (int n = 0; n < kSeeks; ++n) EXPECT_EQ(completedPerSeek[n], 1) << "seek " << n;
  test::expectTheHttpLibraryOfThisRun();
}

}  // namespace
}  // namespace ltv::media
