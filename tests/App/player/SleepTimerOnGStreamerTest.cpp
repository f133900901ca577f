// The sleep timer on the real player: a local file plays on GStreamer (the silent real-time
// sink), the timer pauses it, and the pause's sync stores where it stopped; a chapter's end
// stops it while the engine's queue is held up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/player/PlayerNotifications.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/HeldNotification.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {
namespace {

// Runs the main loop, which the engine's hops and the timer need, until the condition holds.
bool runUntil(const std::function<bool()>& condition) {
  return eventually(condition, [] { dispatch::MainRunLoop::shared().runFor(std::chrono::milliseconds(10)); });
}

class SleepTimerOnGStreamer : public testing::Test {
 protected:
  SleepTimerOnGStreamer() {
    media::installMediaServices({[] { return media::makeGStreamerQueuePlayer({"fake"}); }, nullptr, nullptr, nullptr});
  }
  ~SleepTimerOnGStreamer() override {
    if (player) player->destroy();
    player.reset();
    PlayerProgress::waitForPendingSyncs();
    media::installMediaServices({});
  }

  // A ten-second tone downloaded as the session's only track, played from the given time.
  void playLocalTone(double from) {
    const auto folder = env.documents() / "li_1";
    std::filesystem::create_directories(folder);
    const auto file = folder / "tone.wav";
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 -e signed-integer " + file.string() +
                           " synth 10 sine 440 >/dev/null 2>&1")
                              .c_str()),
              0);
    LocalFile local;
    local.id = "file-1";
    local._contentUrl = "li_1/tone.wav";
    AudioTrack track;
    track.index = 1;
    track.startOffset = 0;
    track.duration = 10;
    track.localFileId = local.id;
    PlaybackSession session;
    session.id = "session-1";
    session.libraryItemId = "li_1";
    session.mediaType = "book";
    session.playMethod = PlaybackSession::kLocal;
    session.currentTime = from;
    session.duration = 10;
    session.audioTracks = {track};
    store::Store::open()->write([&](store::Transaction& tx) {
      tx.add(local);
      tx.add(session);
    });
    player = AudioPlayer::make("session-1", true, 1.0f);
    // Its time moving as well: the start's resumption, on the player's own thread, has ended by
    // then, and no longer re-arms a chapter timer the test sets (nor posts its notices there).
    ASSERT_TRUE(runUntil(
        [&] { return player->status() == PlayerStatus::playing && player->getCurrentTime().value_or(0) > from; }));
  }

  AppEnvironment env;
  std::shared_ptr<AudioPlayer> player;
};

TEST_F(SleepTimerOnGStreamer, PausesALocalFileAndStoresWhereItStopped) {
  ASSERT_NO_FATAL_FAILURE(playLocalTone(1));
  player->startSleepTimer(3);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] { return player->status() == PlayerStatus::paused; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  EXPECT_EQ(player->getSleepTimeRemaining(), std::nullopt);
  PlayerProgress::waitForPendingSyncs();

  const auto position = player->getCurrentTime();
  ASSERT_TRUE(position);
  EXPECT_NEAR(*position, 4, 0.5) << "three seconds of playing after the first";
  EXPECT_NEAR(Database::shared().getPlaybackSession("session-1")->currentTime, *position, 0.3);
}

// Under load the engine's queue lags behind with its periodic calls; here one of them is held
// there. The chapter's end stops playback all the same, and the timer's end follows once the
// queue runs again.
TEST_F(SleepTimerOnGStreamer, AChapterEndStopsPlaybackWhileTheEnginesQueueIsHeldUp) {
  ASSERT_NO_FATAL_FAILURE(playLocalTone(1));
  // The engine's queue waits in its first refresh of the timer's display (the start's own notice,
  // on this thread, passes).
  HeldNotification held(PlayerNotifications::sleepSet);

  const double stopAt = *player->getCurrentTime() + 1.5;
  player->startChapterSleepTimer(stopAt);
  ASSERT_TRUE(runUntil([&] { return held.holding(); }));
  // Stopped, or a second past the end.
  ASSERT_TRUE(runUntil([&] { return player->rateManager().rate() == 0 || *player->getCurrentTime() > stopAt + 1; }));
  EXPECT_EQ(player->rateManager().rate(), 0);
  const double stoppedAt = *player->getCurrentTime();
  EXPECT_GE(stoppedAt, stopAt);
  EXPECT_EQ(player->status(), PlayerStatus::playing) << "the engine's own pause waits for its queue";

  held.release();
  ASSERT_TRUE(runUntil([&] { return player->status() == PlayerStatus::paused && !player->sleepTimeChapterStopAt(); }));
  EXPECT_EQ(*player->getCurrentTime(), stoppedAt) << "where the boundary stopped it";
}

}  // namespace
}  // namespace ltv::test
