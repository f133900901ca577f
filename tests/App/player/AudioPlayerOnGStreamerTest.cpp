// The engine's paths on the real GStreamer player, which the simulated one cannot show: a speed
// across a change of track, the time read across it, a seek into another track at speed,
// pausing, and failures of the stream.

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/dispatch/NotificationCenter.hpp"

#include "tests/support/GStreamerEngineFixture.hpp"

namespace ltv::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class AudioPlayerOnGStreamer : public GStreamerEngineFixture {
 protected:
  // Waits until the engine plays and its time moves on from where it began.
  void waitUntilPlayingFrom(double time) {
    ASSERT_TRUE(waitUntil([&] { return player->status() == PlayerStatus::playing && bookTime() > time + 0.05; }))
        << bookTime();
  }
};

TEST_F(AudioPlayerOnGStreamer, AcrossATrackChangeTheTimeFollowsTheWallClockAtTheSpeed) {
  for (const Source source : {Source::disk, Source::http}) {
    for (const float rate : {2.0f, 0.5f}) {
      SCOPED_TRACE(testing::Message() << (source == Source::disk ? "from disk" : "streamed") << " at " << rate);
      // A second of wall time before the change, and a second and a half after it.
      const double start = kTrackSeconds - rate;
      storeSession(source, start);
      makePlayer(true, rate);
      waitUntilPlayingFrom(start);
      const auto wallStart = Clock::now();
      const double bookStart = bookTime();
      double worst = 0, worstAt = 0, worstRead = 0, worstCall = 0;
      while (secondsSince(wallStart) < 2.5) {
        // The time is read at some moment of the call: what the wall clock allows spans the call.
        const double before = secondsSince(wallStart);
        const double time = bookTime();
        const double after = secondsSince(wallStart);
        const double earliest = bookStart + rate * before, latest = bookStart + rate * after;
        const double off = time < earliest ? earliest - time : time > latest ? time - latest : 0;
        if (off > worst) worst = off, worstAt = earliest, worstRead = time, worstCall = after - before;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The new track's stream starts at the speed: the time never stands still meanwhile, as
      // it did while a seek gave the speed (for a stream, a new request).
      EXPECT_LT(worst, 0.5) << "the time read " << worstRead << ", " << worst << " s off, at about " << worstAt
                            << " (a call of " << worstCall << " s)";
      EXPECT_EQ(player->currentTrackIndex(), 1);
      EXPECT_EQ(player->rateManager().rate(), rate);
      closePlayer();
    }
  }
}

TEST_F(AudioPlayerOnGStreamer, ASeekIntoAnotherTrackAtSpeedTwoPlaysThereAtThatSpeed) {
  storeSession(Source::disk, 1.0);
  makePlayer(true, 2.0f);
  waitUntilPlayingFrom(1.0);
  player->seek(11.0, "handler");
  ASSERT_TRUE(waitUntil([&] { return player->currentTrackIndex() == 2 && bookTime() > 11.2; })) << bookTime();
  const auto wallStart = Clock::now();
  const double from = bookTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const double to = bookTime();
  EXPECT_NEAR((to - from) / secondsSince(wallStart), 2.0, 0.25) << from << " to " << to;
  EXPECT_GT(from, 11.0);
  EXPECT_LT(to, 14.0);
}

TEST_F(AudioPlayerOnGStreamer, PauseHoldsTheTime) {
  storeSession(Source::http, 2.0);
  makePlayer(true, 1.0f);
  waitUntilPlayingFrom(2.0);
  player->pause();
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  const double paused = bookTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NEAR(bookTime(), paused, 0.05);
  EXPECT_GT(paused, 2.0);
}

// The web application hears "playing" from the platform's change of rate, while the engine is
// still on its way to playing; a pause it sends back at once, from the plug-in's thread, is
// carried out.
TEST_F(AudioPlayerOnGStreamer, APauseAnsweringTheFirstPlayingIsCarriedOut) {
  std::mutex mutex;
  std::condition_variable heard;
  std::shared_ptr<AudioPlayer> made;
  std::optional<PlayerStatus> statusHeard;
  const auto token = dispatch::NotificationCenter::defaultCenter().addObserver(
      "com.lyretomevaults.app.player.update", [&](const dispatch::Notification&) {
        std::lock_guard lock(mutex);
        if (!made || statusHeard || made->rateManager().rate() == 0) return;
        statusHeard = made->status();
        heard.notify_all();
      });
  storeSession(Source::disk, 1.0);
  {
    auto engine = makePlayer(true, 1.0f);
    std::lock_guard lock(mutex);
    made = engine;
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(heard.wait_for(lock, test::patience, [&] { return statusHeard.has_value(); }));
  }
  player->pause();
  dispatch::NotificationCenter::defaultCenter().removeObserver(token);
  {
    std::lock_guard lock(mutex);
    made.reset();
    EXPECT_EQ(*statusHeard, PlayerStatus::playing);
  }
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  const double paused = bookTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NEAR(bookTime(), paused, 0.05);
  EXPECT_EQ(player->rateManager().rate(), 0.0f);
}

// Nothing of the book is loaded or fetched once the engine is destroyed, while the platform
// player lives on until its last holder lets it go.
TEST_F(AudioPlayerOnGStreamer, ADestroyedEngineLeavesThePlayerWithNothingToLoad) {
  storeSession(Source::http, 1.0);
  makePlayer(true, 1.0f);
  waitUntilPlayingFrom(1.0);
  auto platform = platformPlayer.lock();
  ASSERT_TRUE(platform);
  ASSERT_EQ(platform->items().size(), std::size_t(kTracks));
  player->destroy();
  EXPECT_FALSE(platform->currentItem());
  EXPECT_TRUE(platform->items().empty());
  EXPECT_EQ(platform->rate(), 0.0f);
}

TEST_F(AudioPlayerOnGStreamer, AStreamThatFailsReachesTheEngineSoonWithItsCause) {
  struct Case {
    const char* what;
    std::string address;  // empty: the fixture's server
    std::string path;
    const char* cause;
    std::chrono::seconds within;
  };
  const Case cases[] = {
      {"a server that refuses the connection", MediaFileServer::refusingUrl(""), "/file/track0.wav", "refused",
       std::chrono::seconds(5)},
      {"a track that is not there", "", "/file/missing.wav", "HTTP status 404", std::chrono::seconds(5)},
      {"a track that is no audio", "", "/file/notes.wav", "Not audio", std::chrono::seconds(5)},
      // 2.5 s of sound, then 30 s without data.
      {"a stream that stops halfway", "", "/half/track0.wav", "stalled", std::chrono::seconds(40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storeSession(Source::http, 0, {c.path}, c.address);
    const auto before = notifications().size();
    const auto start = Clock::now();
    makePlayer(true, 1.0f);
    const auto failed = [&] {
      const auto all = notifications();
      return std::find(all.begin() + std::ptrdiff_t(before), all.end(), "failed") != all.end();
    };
    ASSERT_TRUE(waitUntil(failed, c.within + test::patience));
    EXPECT_LT(secondsSince(start), double(c.within.count()));
    const auto line = loggedLine("queueStatusObserver: FAILED ");
    EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    closePlayer();
    log.clear();
  }
}

}  // namespace
}  // namespace ltv::test
