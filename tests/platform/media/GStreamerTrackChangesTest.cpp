// Many track changes in a row at rates other than 1.0, from disk and streamed: what reaches a
// sink of the test's own must be continuous (no silence, no audio skipped) and the player's time
// must follow the wall clock times the rate, at every change, not only the first.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "tests/platform/media/GStreamerRecordingSink.hpp"
#include "tests/support/MediaFileServer.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::media {
namespace {

constexpr int kTracks = 11;  // ten changes
constexpr double kMaxAudioGap = 0.1;
constexpr double kMaxTimeDrift = 0.3;

struct Case {
  const char* name;
  float rate;       // from the start
  float changedTo;  // set while the second track plays; 0: none
  bool streamed;
  float finalRate() const { return changedTo > 0 ? changedTo : rate; }
  // Playbin hands over one stream ahead: a track that fits in the pipeline's buffers drains
  // before it becomes current, and the one after it loads anew at its end. Tracks of a book are
  // minutes long; these last as long as needed to stay clear of that.
  double trackSeconds() const { return std::max(1.0, 1.5 * finalRate()); }
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GStreamerTrackChangesTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempDir;
    server_ = new test::MediaFileServer(folder_->path().string());
  }
  // A track of that length, made once.
  static std::string trackFile(double seconds) {
    const std::string name = "track" + std::to_string(int(seconds * 1000)) + ".wav";
    const auto path = folder_->path() / name;
    if (!std::filesystem::exists(path))
      EXPECT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + path.string() + " synth " + std::to_string(seconds) +
                             " sine 500 >/dev/null 2>&1")
                                .c_str()),
                0);
    return name;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  static test::TempDir* folder_;
  static test::MediaFileServer* server_;
};

test::TempDir* GStreamerTrackChangesTest::folder_ = nullptr;
test::MediaFileServer* GStreamerTrackChangesTest::server_ = nullptr;

struct TimeSample {
  double wall;
  double bookTime;  // tracks before the current one, plus its time
};

TEST_P(GStreamerTrackChangesTest, AudioAndTimeRunOnThroughEveryChange) {
  const Case c = GetParam();
  auto& sink = test::RecordingSink::shared();
  sink.clear();
  auto player = makeGStreamerQueuePlayer({.audioSink = "ltvrecordingsink"});
  const double trackSeconds = c.trackSeconds();
  const std::string name = trackFile(trackSeconds);
  const std::string url = c.streamed ? server_->url("/file/" + name) : "file://" + (folder_->path() / name).string();
  std::map<std::shared_ptr<PlayerItem>, int> indexOf;
  std::shared_ptr<PlayerItem> previous;
  for (int i = 0; i < kTracks; ++i) {
    auto track = std::make_shared<PlayerItem>(UrlAsset{url, {}});
    indexOf[track] = i;
    player->insert(track, previous);
    previous = track;
  }
  player->setDefaultRate(c.rate);
  player->play();

  // The time, read beside the item it belongs to, until the queue has ended.
  std::vector<TimeSample> samples;
  double rateChangedAt = -1;
  const auto wallStart = std::chrono::steady_clock::now();
  const auto wall = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(); };
  for (;;) {
    ASSERT_LT(wall(), std::chrono::duration<double>(test::patience).count() + kTracks * trackSeconds / c.rate);
    const auto item = player->currentItem();
    if (!item) break;
    const double time = player->currentTime();
    const double now = wall();
    if (player->currentItem() == item && !std::isnan(time)) {
      samples.push_back({now, indexOf.at(item) * trackSeconds + time});
      if (c.changedTo > 0 && rateChangedAt < 0 && indexOf.at(item) == 1 && time > 0.3) {
        player->setRate(c.changedTo);
        rateChangedAt = now;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  player.reset();

  // The audio: where each buffer lies in running time against where it would lie if all the
  // audio before it had played back to back (the sink plays it there). Across each change of
  // track that offset must not move: a move forward is silence, one back plays over audio, or
  // is a stream that started anew, loaded after the end. The tempo filter starts its window anew
  // with each stream, so the first buffer of a track may lie off by itself: the offset is taken
  // once the new track has settled, a few buffers in.
  const auto rendered = sink.rendered();
  ASSERT_FALSE(rendered.empty());
  std::vector<double> offset(rendered.size());
  std::map<int, double> playedPerStream;
  double played = 0, largestStep = 0;
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    const auto& buffer = rendered[i];
    // A flush (the seek that gives the first stream its rate, a rate change) starts anew.
    if (i == 0 || buffer.flushes != rendered[i - 1].flushes) played = 0;
    else largestStep = std::max(largestStep, std::abs(buffer.start - rendered[i - 1].end));
    offset[i] = buffer.start - (played == 0 ? buffer.start : played);
    if (played == 0) played = buffer.start;
    played += buffer.end - buffer.start;
    playedPerStream[buffer.stream] += buffer.end - buffer.start;
  }
  constexpr std::size_t kSettled = 3;
  double largestGap = 0, largestOverlap = 0;
  for (std::size_t i = 1; i < rendered.size(); ++i) {
    if (rendered[i].stream == rendered[i - 1].stream || rendered[i].flushes != rendered[i - 1].flushes) continue;
    std::size_t settled = i;
    while (settled + 1 < rendered.size() && settled < i + kSettled &&
           rendered[settled + 1].stream == rendered[i].stream)
      ++settled;
    const double moved = offset[settled] - offset[i - 1];
    largestGap = std::max(largestGap, moved);
    largestOverlap = std::max(largestOverlap, -moved);
  }
  EXPECT_LT(largestGap, kMaxAudioGap) << "silence at a change of track";
  EXPECT_LT(largestOverlap, kMaxAudioGap) << "audio played over, or a track loaded anew, at a change";
  ASSERT_EQ(playedPerStream.size(), std::size_t(kTracks));
  for (int stream = c.changedTo > 0 ? 2 : 1; stream < kTracks; ++stream)
    EXPECT_NEAR(playedPerStream[stream], trackSeconds / c.finalRate(), 0.05) << "track " << stream;

  // The time: from a moment at the final rate on, book time moves with the wall clock x rate.
  const double from = rateChangedAt >= 0 ? rateChangedAt + 0.3 : 0.3;
  auto reference = std::find_if(samples.begin(), samples.end(), [&](const TimeSample& s) { return s.wall >= from; });
  ASSERT_NE(reference, samples.end());
  double largestDrift = 0;
  for (auto s = reference; s != samples.end(); ++s) {
    const double expected = reference->bookTime + (s->wall - reference->wall) * c.finalRate();
    largestDrift = std::max(largestDrift, std::abs(s->bookTime - expected));
  }
  EXPECT_LT(largestDrift, kMaxTimeDrift);
  EXPECT_GT(samples.back().bookTime, (kTracks - 1) * trackSeconds) << "the time reached the last track";
  std::cout << c.name << ": at the changes, largest silence " << largestGap * 1000 << " ms, overlap "
            << largestOverlap * 1000 << " ms; largest step between two buffers " << largestStep * 1000
            << " ms; largest drift of the time " << largestDrift * 1000 << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Rates, GStreamerTrackChangesTest,
                         ::testing::Values(Case{"half_fromDisk", 0.5f, 0, false}, Case{"half_streamed", 0.5f, 0, true},
                                           Case{"oneAndAQuarter_fromDisk", 1.25f, 0, false},
                                           Case{"oneAndAQuarter_streamed", 1.25f, 0, true},
                                           Case{"double_fromDisk", 2.0f, 0, false},
                                           Case{"double_streamed", 2.0f, 0, true},
                                           Case{"oneThenDouble_fromDisk", 1.0f, 2.0f, false},
                                           Case{"oneThenDouble_streamed", 1.0f, 2.0f, true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ltv::media
