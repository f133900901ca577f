// The engine's play with auto-rewind, pause, seeks, current time and fade-out.

#include <cmath>

#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/records/DeviceSettings.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/player/PlayerFixture.hpp"

namespace ltv::test {
namespace {

using media::ItemStatus;

class AudioPlayerTransport : public PlayerFixture {
 protected:
  void setAutoRewind(bool enabled) {
    auto settings = Database::shared().getDeviceSettings();
    settings.disableAutoRewind = !enabled;
    Database::shared().saveDeviceSettings(settings);
  }
  int countOf(const std::string& message) const {
    int n = 0;
    for (const auto& line : logLines()) n += line == message;
    return n;
  }
};

struct RewindCase {
  std::optional<double> secondsSinceUpdate;
  bool autoRewind;
  double sessionTime;
  double seekTo;
};

TEST_F(AudioPlayerTransport, PlayRewindsByTheTimeSinceTheLastUpdate) {
  const RewindCase cases[] = {
      {std::nullopt, true, 1000, 1000}, {9.999, true, 1000, 1000},   {10, true, 1000, 997},
      {59.999, true, 1000, 997},        {60, true, 1000, 990},       {299.999, true, 1000, 990},
      {300, true, 1000, 980},           {1799.999, true, 1000, 980}, {1800, true, 1000, 970},
      {7200, true, 1000, 970},          {7200, false, 1000, 1000},   {60, true, 2, 0},
      {-30, true, 1000, 1000},  // an update from the future is no break
  };
  makeSession({{0, 2000}}, 0);
  makePlayer(false);
  ASSERT_EQ(player->status(), PlayerStatus::paused);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.secondsSinceUpdate.value_or(-1) << " s ago at " << c.sessionTime);
    setAutoRewind(c.autoRewind);
    session.currentTime = c.sessionTime;
    session.updatedAt.reset();
    if (c.secondsSinceUpdate)
      session.updatedAt = (dispatch::Clock::current().secondsSince1970() - *c.secondsSinceUpdate) * 1000;
    storeSession();
    player->play(true, false);
    ASSERT_FALSE(platform->seeks().empty());
    EXPECT_DOUBLE_EQ(platform->seeks().back().time, c.seekTo);
    EXPECT_TRUE(platform->seeks().back().tolerance.isZero());
    EXPECT_EQ(player->status(), PlayerStatus::playing);
  }
}

TEST_F(AudioPlayerTransport, ARewindOverTheTrackStartStaysInTheTrack) {
  makeSession({{0, 100}, {100, 100}}, 105);
  makePlayer(false);
  session.currentTime = 105;
  session.updatedAt = (dispatch::Clock::current().secondsSince1970() - 120) * 1000;  // 10 s back
  storeSession();
  player->play(true, false);
  EXPECT_EQ(player->currentTrackIndex(), 1);
  EXPECT_EQ(platform->seeks().back().time, -5) << "asked of the same item";
  EXPECT_EQ(platform->currentTime(), 0);
}

TEST_F(AudioPlayerTransport, PauseStopsThePlatformAndTheSession) {
  makeSession({{0, 100}}, 10);
  makePlayer(true);
  tick(3);
  player->pause();
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  EXPECT_EQ(platform->rate(), 0.0f);
  EXPECT_EQ(audioSession->activations(), (std::vector<bool>{true, false}));
  EXPECT_EQ(player->getCurrentTime(), 13);
}

// The web application hears "playing" from the platform's change of rate (an update with a rate
// above 0): by then the engine plays, and a pause sent back at that moment is carried out.
TEST_F(AudioPlayerTransport, APauseAnsweringTheFirstPlayingIsCarriedOut) {
  options.holdSeeks = true;
  makeSession({{0, 100}}, 10);
  makePlayer(true);
  ASSERT_EQ(player->status(), PlayerStatus::uninitialized);
  std::optional<PlayerStatus> heard;
  const auto token = dispatch::NotificationCenter::defaultCenter().addObserver(
      "com.lyretomevaults.app.player.update", [&](const dispatch::Notification&) {
        // The answer inside the start's own step on the main thread. The per-second refresh posts
        // from the engine's queue meanwhile; a pause from there waits for the main thread, which
        // is busy with this very step, and lands after the test has looked.
        if (!dispatch::MainRunLoop::shared().isMainThread()) return;
        if (heard || player->rateManager().rate() == 0) return;
        heard = player->status();
        player->pause();
      });
  ASSERT_TRUE(platform->completePendingSeek());  // the start's play resumes
  dispatch::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, PlayerStatus::playing);
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  EXPECT_EQ(platform->rate(), 0.0f);
  tick(2);
  EXPECT_EQ(player->getCurrentTime(), 10);
}

// A play starts with its seek back; a pause while that seek lands stands, and the seek's
// completion plays nothing.
TEST_F(AudioPlayerTransport, APauseWhilePlaysSeekBackLandsStands) {
  options.holdSeeks = true;
  makeSession({{0, 100}}, 10);
  makePlayer(false);
  ASSERT_TRUE(platform->completePendingSeek());  // the start's own
  settle();
  ASSERT_EQ(player->status(), PlayerStatus::paused);
  player->play(true, false);
  player->pause();
  ASSERT_TRUE(platform->completePendingSeek());
  settle();
  EXPECT_FALSE(logged("PLAY: Resuming playback"));
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  EXPECT_EQ(platform->rate(), 0.0f);
}

TEST_F(AudioPlayerTransport, ASeekInTheCurrentTrackLeavesQueueAndSessionAlone) {
  // Seeks finish when the test says: a finished seek has the progress observer sync the new
  // time, on the engine's queue, which would race with the look at the stored session.
  options.holdSeeks = true;
  makeSession({{0, 100}, {100, 100}, {200, 100}}, 150);
  makePlayer(false);
  platform->completePendingSeek();  // the start's own
  settle();
  PlayerProgress::waitForPendingSyncs();
  const auto queue = platform->items();
  const auto seeks = platform->seeks().size();
  player->seek(170, "handler");
  ASSERT_EQ(platform->seeks().size(), seeks + 1);
  EXPECT_EQ(platform->seeks().back().time, 70);
  EXPECT_FALSE(platform->seeks().back().tolerance.isZero());
  EXPECT_EQ(platform->items(), queue);
  EXPECT_EQ(storedSession()->currentTime, 150);
  EXPECT_TRUE(logged("SEEK: Seeking in current item 170.0 (track START = 100.0 END = 200.0)"));
  EXPECT_TRUE(platform->completePendingSeek());
  EXPECT_TRUE(logged("SEEK: Completion handler called"));
}

TEST_F(AudioPlayerTransport, ASeekIntoAnotherTrackRebuildsTheQueueAndWatchesItsItem) {
  options.itemsReadyWhenCurrent = false;
  makeSession({{0, 100}, {100, 100}, {200, 100}}, 50);
  makePlayer(false);
  const auto first = platform->currentItem();
  first->setStatus(ItemStatus::readyToPlay);
  ASSERT_EQ(player->status(), PlayerStatus::paused);

  player->seek(250.5, "handler");
  EXPECT_EQ(player->currentTrackIndex(), 2);
  EXPECT_EQ(storedSession()->currentTime, 250.5);
  ASSERT_EQ(platform->items().size(), 1u);
  EXPECT_EQ(platform->items()[0], player->allPlayerItems()[2].item);
  EXPECT_FALSE(logged("Player ended or next item is nil, marking ended")) << "a rebuild is not the end";
  const auto seeks = platform->seeks();
  ASSERT_GE(seeks.size(), 2u);
  EXPECT_EQ(seeks[seeks.size() - 2].time, 0) << "the old item back to its start";
  EXPECT_EQ(seeks.back().time, 50.5);

  // The status handling follows the new item, not the old one; the change of item the rebuild
  // made has reached the observers first.
  settle();
  first->setStatus(ItemStatus::failed, "old");
  EXPECT_FALSE(logged("queueStatusObserver: FAILED old"));
  platform->currentItem()->setStatus(ItemStatus::failed, "new");
  EXPECT_TRUE(logged("queueStatusObserver: FAILED new"));
  EXPECT_EQ(notifications().back(), "failed");
}

TEST_F(AudioPlayerTransport, ASeekIntoAnotherTrackWhilePlayingKeepsPlaying) {
  makeSession({{0, 100}, {100, 100}}, 50);
  makePlayer(true);
  player->seek(120, "handler");
  EXPECT_EQ(player->currentTrackIndex(), 1);
  EXPECT_EQ(platform->rate(), 1.0f);
  EXPECT_EQ(player->status(), PlayerStatus::playing);
  tick(2);
  EXPECT_EQ(player->getCurrentTime(), 122);
}

TEST_F(AudioPlayerTransport, ASeekAfterTheEndOfTheQueueRebuildsItForTheSameTrack) {
  makeSession({{0, 10}, {10, 10}}, 15);
  makePlayer(true);
  tick(6);
  ASSERT_EQ(platform->currentItem(), nullptr);
  ASSERT_EQ(player->currentTrackIndex(), 1);
  player->seek(12, "remote");
  EXPECT_EQ(platform->items(), std::vector{player->allPlayerItems()[1].item});
  EXPECT_EQ(platform->seeks().back().time, 2);
  EXPECT_EQ(storedSession()->currentTime, 12);
}

TEST_F(AudioPlayerTransport, SeeksAreClampedIntoTheCurrentTrack) {
  makeSession({{0, 100}, {100, 100}}, 150);
  makePlayer(false);
  for (auto [time, itemTime] : {std::pair{95.0, 0.0}, {205.0, 100.0}, {-3.0, 0.0}}) {
    player->seekInCurrentItem(session, time);
    EXPECT_EQ(platform->seeks().back().time, itemTime) << time;
  }
}

TEST_F(AudioPlayerTransport, CurrentTimeFallsBackOnTheSessionWhileThePlatformHasNone) {
  options.itemsReadyWhenCurrent = false;
  makeSession({{0, 100}, {100, 100}}, 130);
  makePlayer(false);
  EXPECT_TRUE(std::isnan(platform->currentTime()));
  EXPECT_EQ(player->getCurrentTime(), 130);

  platform->currentItem()->setStatus(ItemStatus::readyToPlay);  // seeks to the session's time
  EXPECT_EQ(player->getCurrentTime(), 130);
  platform->seek(12.5);
  EXPECT_EQ(player->getCurrentTime(), 112.5);

  store::Store::open()->write([&](store::Transaction& tx) { tx.remove(*storedSession()); });
  EXPECT_EQ(player->getCurrentTime(), std::nullopt);
}

class FadeOut : public AudioPlayerTransport {
 protected:
  void SetUp() override {
    makeSession({{0, 1000}}, 100);
    makePlayer(true);
    tick(10);  // playing at 110
    ASSERT_EQ(player->getCurrentTime(), 110);
  }
};

TEST_F(FadeOut, LowersTheVolumeForAMinuteThenPausesWhereItBegan) {
  player->fadeOut();
  EXPECT_TRUE(logged("fadeOut: Fading out playback"));
  int ticks = 0;
  while (player->status() == PlayerStatus::playing && ticks < 70) {
    tick();
    ++ticks;
    if (player->status() == PlayerStatus::playing) {
      EXPECT_NEAR(platform->volume(), 1.0 - ticks / 60.0, 1e-5) << ticks;
    }
  }
  EXPECT_GE(ticks, 60);
  EXPECT_LE(ticks, 61);
  EXPECT_EQ(countOf("Fadeout: Fade complete, pausing playback"), 1);
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  EXPECT_EQ(platform->volume(), 1.0f);
  EXPECT_EQ(player->getCurrentTime(), 110);
  EXPECT_TRUE(logged("SEEK: Seek to 110.0 from fadeOut"));

  tick(120);
  EXPECT_EQ(countOf("Fadeout: Fade complete, pausing playback"), 1) << "the fade's timer ended with it";
  EXPECT_EQ(platform->volume(), 1.0f);
}

TEST_F(FadeOut, AtVolumeZeroPausesAtOnce) {
  platform->setVolume(0);
  player->fadeOut();
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  tick(61);
  EXPECT_EQ(countOf("Fadeout: Fade complete, pausing playback"), 0);
}

TEST_F(FadeOut, GoesOnThroughAPauseAndASeek) {
  player->fadeOut();
  tick(5);
  player->pause();
  player->seek(500, "handler");
  tick(60);
  EXPECT_EQ(countOf("Fadeout: Fade complete, pausing playback"), 1);
  EXPECT_EQ(platform->volume(), 1.0f);
  EXPECT_EQ(player->getCurrentTime(), 110);
}

// A cancelled or replaced sleep timer, or a closed player, must not pause and rewind a minute
// later, nor leave the volume low.
TEST_F(FadeOut, StoppedFadeRestoresTheVolumeAndNeverPauses) {
  for (bool byDestroy : {false, true}) {
    SCOPED_TRACE(byDestroy ? "destroy" : "cancel");
    player->fadeOut();
    tick(10);
    ASSERT_NEAR(platform->volume(), 50.0 / 60, 1e-5);
    if (byDestroy) player->destroy();
    else player->cancelFadeOut();
    EXPECT_EQ(platform->volume(), 1.0f);
    tick(70);
    EXPECT_EQ(countOf("Fadeout: Fade complete, pausing playback"), 0);
    EXPECT_EQ(platform->volume(), 1.0f);
  }
  for (const auto& line : logLines()) EXPECT_FALSE(line.ends_with(" from fadeOut")) << line;
}

TEST_F(FadeOut, ASecondFadeStartsFromTheFullVolume) {
  player->fadeOut();
  tick(30);
  player->fadeOut();
  EXPECT_NEAR(platform->volume(), 1.0, 1e-6);
  tick(1);
  EXPECT_NEAR(platform->volume(), 59.0 / 60, 1e-5);
  tick(60);
  EXPECT_EQ(countOf("Fadeout: Fade complete, pausing playback"), 1);
  EXPECT_EQ(player->getCurrentTime(), 140) << "where the second fade began";
  EXPECT_EQ(platform->volume(), 1.0f);
}

}  // namespace
}  // namespace ltv::test
