// The sleep timer in both modes, on the simulated player and the manual clock.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "App/Shared/util/Database.hpp"
#include "platform/foundation/NumberText.hpp"
#include "tests/App/player/PlayerFixture.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {
namespace {

// Drives the sleep timer with ticks of the manual clock. The count runs one second per tick while
// playing, as 300 becomes 290 after ten ticks. Each test checks the logged lines and the recorded
// notification names.
class SleepTimer : public PlayerFixture {
 protected:
  void setFadeOut(bool enabled) {
    // The setting is stored inverted: enabling the fade-out saves disableSleepTimerFadeOut as
    // false.
    auto settings = Database::shared().getDeviceSettings();
    settings.disableSleepTimerFadeOut = !enabled;
    Database::shared().saveDeviceSettings(settings);
  }
  // The chapter timer ends on the engine's queue.
  static bool waitUntil(const std::function<bool()>& condition) {
    // Each poll runs the main loop's pending work, so hops from the engine's queue reach the test.
    return eventually(condition, [] { dispatch::MainRunLoop::shared().runPending(); });
  }
  // The end pauses, then clears the timer and says so last: the paused status alone comes before
  // the clearing. The pause's own refresh ("update") may follow.
  bool waitForTheChapterTimerToEnd() const {
    return waitUntil([&] { return lastSleepNotice() == "sleep.ended"; });
  }
  std::string lastSleepNotice() const {
    const auto all = notifications();
    // Scans from the newest name back for the first one beginning with "sleep."; it returns an
    // empty string when there is none.
    const auto last =
        std::find_if(all.rbegin(), all.rend(), [](const auto& name) { return name.starts_with("sleep."); });
    return last == all.rend() ? "" : *last;
  }
  std::size_t count(const std::string& name) const {
    const auto all = notifications();
    return std::size_t(std::count(all.begin(), all.end(), name));
  }
  // Ticks until the timer pauses; the tick of each line, or 0 when it never came.
  struct Run {
    int fadeTick = 0;
    int endTick = 0;
  };
  // Stops at the first tick whose log shows the pause, or after limit ticks. The log accumulates,
  // so fadeTick keeps the first tick the fade line appeared.
  Run runUntilPaused(int limit) {
    Run run;
    for (int t = 1; t <= limit && run.endTick == 0; ++t) {
      tick();
      if (!run.fadeTick && logged("fadeOut: Fading out playback")) run.fadeTick = t;
      if (logged("SLEEP TIMER: Pausing audio")) run.endTick = t;
    }
    return run;
  }
};

struct TimeModeCase {
  double seconds;
  bool fadeOut;
  int fadeTick;  // 0: no fade-out
  int endTick;
};

TEST_F(SleepTimer, TimeModeFadesOnTheMinuteAndEndsWhenTheCountRunsOut) {
  // With 120 seconds and the fade-out on, the fade starts at tick 60, when 60 seconds remain, and
  // the pause comes at tick 120. With 90.5, every remaining count ends in .5, so there is no fade,
  // and the pause comes at tick 91. With 0.5, the pause comes on the first tick.
  const TimeModeCase cases[] = {
      {120, true, 60, 120},
      {90.5, true, 0, 91},  // 60.0 is never hit exactly
      {120, false, 0, 120},
      {0.5, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << (c.fadeOut ? " with" : " without") << " fade-out");
    // The log is cleared per case so that logged() sees only this case's lines.
    log.clear();
    setFadeOut(c.fadeOut);
    // Each case gets a fresh session and player; the previous player is destroyed at the end of
    // the loop.
    makeSession({{0, 100000}}, 0);
    makePlayer(true);
    ASSERT_EQ(player->status(), PlayerStatus::playing);
    player->startSleepTimer(c.seconds);
    // The expected text uses the same number formatting as the logged line, for example 90.5.
    EXPECT_TRUE(logged("SLEEP TIMER: Sleeping in " + ltv::formatDouble(c.seconds) + " seconds"));
    EXPECT_EQ(player->getSleepTimeRemaining(), c.seconds);

    const auto run = runUntilPaused(200);
    EXPECT_EQ(run.fadeTick, c.fadeTick);
    EXPECT_EQ(run.endTick, c.endTick);
    EXPECT_EQ(player->status(), PlayerStatus::paused);
    EXPECT_EQ(player->getSleepTimeRemaining(), std::nullopt);
    EXPECT_EQ(lastSleepNotice(), "sleep.ended");
    player->destroy();
  }
}

TEST_F(SleepTimer, TheCountStandsStillWhilePaused) {
  makeSession({{0, 10000}}, 0);
  makePlayer(true);
  player->startSleepTimer(300);
  tick(10);
  EXPECT_EQ(player->getSleepTimeRemaining(), 290);
  player->pause();
  // One hundred paused ticks leave the count at 290, and resuming does not move it.
  tick(100);
  EXPECT_EQ(player->getSleepTimeRemaining(), 290);
  player->play(false, false);
  ASSERT_EQ(player->status(), PlayerStatus::playing);
  EXPECT_EQ(player->getSleepTimeRemaining(), 290);
  tick(5);
  EXPECT_EQ(player->getSleepTimeRemaining(), 285);
}

TEST_F(SleepTimer, ChapterModeCountsWallClockSecondsAtTheCurrentSpeed) {
  makeSession({{0, 10000}}, 100);
  makePlayer(true);
  player->rateManager().setPlaybackRate(2.0f);
  const double now = *player->getCurrentTime();
  player->startChapterSleepTimer(now + 120);
  // 120 seconds of book at speed 2.0 take 60 wall seconds. Once paused, the remainder is shown
  // undivided, as 120.
  EXPECT_EQ(player->getSleepTimeRemaining(), 60);
  player->pause();
  EXPECT_EQ(player->getSleepTimeRemaining(), 120);
}

TEST_F(SleepTimer, AChapterStopTimeInThePastSetsNoTimer) {
  makeSession({{0, 1000}}, 100);
  makePlayer(true);
  const auto before = notifications().size();
  // The stop time is 10 seconds before now. The only notice is "sleep.ended", and no stop time is
  // kept.
  player->startChapterSleepTimer(*player->getCurrentTime() - 10);
  EXPECT_EQ(notifications().size(), before + 1);
  EXPECT_EQ(notifications().back(), "sleep.ended");
  EXPECT_EQ(player->sleepTimeChapterStopAt(), std::nullopt);
  // 90.0 is the past stop time, 100 minus 10, so no scheduling line may name it.
  EXPECT_FALSE(logged("SLEEP TIMER: Scheduling for chapter end 90.0"));
}

TEST_F(SleepTimer, AChapterEndInTheCurrentTrackPausesThere) {
  // The tracks cover 0–100 and 100–200, and playback starts at 110, so the chapter end at 150 is
  // 40 seconds away in the current track.
  makeSession({{0, 100}, {100, 100}}, 110);
  makePlayer(true);
  player->startChapterSleepTimer(150);
  EXPECT_EQ(notifications().back(), "sleep.set");
  // After 39 ticks the position is near 149 and still playing; two more ticks pass 150.
  tick(39);
  EXPECT_EQ(player->status(), PlayerStatus::playing);
  tick(2);
  ASSERT_TRUE(waitForTheChapterTimerToEnd());
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  EXPECT_TRUE(logged("SLEEP TIMER: Pausing audio"));
  EXPECT_NEAR(*player->getCurrentTime(), 150, 1);
  EXPECT_EQ(player->sleepTimeChapterStopAt(), std::nullopt);
}

TEST_F(SleepTimer, AChapterEndInTheNextTrackIsArmedWhenThatTrackBecomesCurrent) {
  // Playback starts at 90 in the first track, so 150 lies in the next track and is only stored.
  makeSession({{0, 100}, {100, 100}}, 90);
  makePlayer(true);
  const auto setsBefore = count("sleep.set");
  player->startChapterSleepTimer(150);
  EXPECT_TRUE(logged("SLEEP TIMER: Scheduling for chapter end 150.0"));
  EXPECT_EQ(count("sleep.set"), setsBefore) << "stored only";
  EXPECT_EQ(player->sleepTimeChapterStopAt(), 150);

  // Eleven ticks reach 101, inside the second track; fifty more pass 150.
  tick(11);  // into the second track, without a resume
  ASSERT_EQ(player->currentTrackIndex(), 1);
  tick(50);
  ASSERT_TRUE(waitForTheChapterTimerToEnd());
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  EXPECT_NEAR(*player->getCurrentTime(), 150, 1);
}

TEST_F(SleepTimer, ATrackWithoutAStartOffsetStartsAtZero) {
  makeSession({{0, 100}}, 10);
  // Without a start offset the track counts from 0. So 30 is 20 seconds from the start at 10, and
  // 21 ticks pass it.
  session.audioTracks[0].startOffset.reset();
  storeSession();
  makePlayer(true);
  player->startChapterSleepTimer(30);
  EXPECT_EQ(notifications().back(), "sleep.set");
  tick(21);
  ASSERT_TRUE(waitForTheChapterTimerToEnd());
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  EXPECT_NEAR(*player->getCurrentTime(), 30, 1);
}

TEST_F(SleepTimer, StartingTimeModeRemovesAnArmedChapterTimer) {
  makeSession({{0, 1000}}, 10);
  makePlayer(true);
  player->startChapterSleepTimer(20);
  // Time mode replaces the chapter timer, so 30 ticks pass 20 without a pause, and the count drops
  // from 600 to 570.
  player->startSleepTimer(600);
  EXPECT_EQ(player->sleepTimeChapterStopAt(), std::nullopt);
  tick(30);
  // Flushes any queued chapter end so that a stale pause would show up in the status check.
  dispatch::MainRunLoop::shared().runPending();
  EXPECT_EQ(player->status(), PlayerStatus::playing);
  EXPECT_EQ(player->getSleepTimeRemaining(), 570);
}

TEST_F(SleepTimer, EveryRestartEndsTheOldTimerBeforeSettingTheNew) {
  makeSession({{0, 1000}}, 10);
  makePlayer(true);
  const auto before = notifications().size();
  player->startSleepTimer(100);
  player->startChapterSleepTimer(500);
  const auto all = notifications();
  // Every start sends "sleep.ended" before "sleep.set", even when no timer was running.
  EXPECT_EQ(std::vector(all.begin() + long(before), all.end()),
            (std::vector<std::string>{"sleep.ended", "sleep.set", "sleep.ended", "sleep.set"}));
}

// What stops a fade-out under way in the last minute, with what it leaves.
struct FadeStopCase {
  const char* name;
  std::function<void(AudioPlayer&)> action;
  bool playsOn;
};

TEST_F(SleepTimer, StoppingOrMovingTheTimerStopsTheFadeAndRestoresTheVolume) {
  const FadeStopCase cases[] = {
      {"cancel", [](AudioPlayer& p) { p.cancelSleepTimer(); }, true},
      {"restart", [](AudioPlayer& p) { p.startSleepTimer(600); }, true},
      {"chapter", [](AudioPlayer& p) { p.startChapterSleepTimer(5000); }, true},
      {"lengthen", [](AudioPlayer& p) { p.shiftSleepTimeRemaining(600); }, true},
      {"shorten", [](AudioPlayer& p) { p.shiftSleepTimeRemaining(-30); }, false},
      {"destroy", [](AudioPlayer& p) { p.destroy(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    makeSession({{0, 100000}}, 0);
    makePlayer(true);
    // The timer is 70 seconds and the fade starts with 60 seconds left, so after 20 ticks the fade
    // has run for ten seconds.
    player->startSleepTimer(70);
    tick(20);  // ten seconds into the fade
    ASSERT_TRUE(logged("fadeOut: Fading out playback"));
    ASSERT_LT(platform->volume(), 0.9f);
    const double at = *player->getCurrentTime();
    c.action(*player);
    // Every action puts the volume back to 1.0 at once.
    EXPECT_EQ(platform->volume(), 1.0f);
    tick(90);
    // No case lets the old fade finish. Shortening by 30 leaves 20 seconds, so that timer pauses
    // within the 90 ticks without the fade-complete line.
    EXPECT_FALSE(logged("Fadeout: Fade complete, pausing playback"));
    EXPECT_EQ(platform->volume(), 1.0f);
    if (c.playsOn) {
      EXPECT_EQ(player->status(), PlayerStatus::playing);
      // Exactly 90 seconds later than before the action shows that restoring the volume moved the
      // position back by nothing.
      EXPECT_EQ(*player->getCurrentTime(), at + 90) << "no rewind";
    } else {
      EXPECT_NE(player->status(), PlayerStatus::playing);
    }
    // The player is destroyed per case before the next case makes its own.
    player->destroy();
  }
}

}  // namespace
}  // namespace ltv::test
