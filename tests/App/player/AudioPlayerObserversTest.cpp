// The engine's periodic observers, and its handling of the audio session's interruptions and
// route changes, on the simulated player and the manual clock.

#include <algorithm>
#include <chrono>
#include <functional>

#include "App/Shared/player/NowPlayingInfo.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "tests/App/player/PlayerFixture.hpp"

namespace ltv::test {
namespace {

using media::AudioRouteDescription;
using media::AudioSession;
namespace Key = media::NowPlayingKey;

// Adds to PlayerFixture ways to post the audio session's notifications, to count the engine's
// posted notifications by name, and to move the clock in steps the engine reacts to.
class AudioPlayerObservers : public PlayerFixture {
 protected:
  // The interruption test sets the platform version case by case; this puts it back for later
  // tests.
  ~AudioPlayerObservers() override { sys::setPlatformVersion("16.0"); }

  void postInterruption(const Json& userInfo) {
    dispatch::NotificationCenter::defaultCenter().post(AudioSession::interruptionNotification, userInfo);
  }
  void postRouteChange(const Json& userInfo) {
    dispatch::NotificationCenter::defaultCenter().post(AudioSession::routeChangeNotification, userInfo);
  }
  std::size_t count(const std::string& name) const {
    const auto all = notifications();
    return std::size_t(std::count(all.begin(), all.end(), name));
  }
  // Moves the clock in half seconds, so that at rate 2.0 each second of media time is one step.
  void run(double seconds) {
    // The step count is truncated: 14.5 seconds is 29 half-second steps, 0.25 seconds would be
    // none.
    for (int i = 0; i < int(seconds * 2); ++i) {
      platform->advance(std::chrono::milliseconds(500));
      settle();
    }
  }
  // Once the syncs under way have written.
  double storedTime() const {
    // The wait is needed because a sync may still be writing when the clock stops.
    PlayerProgress::waitForPendingSyncs();
    return storedSession()->currentTime;
  }
};

// The observers count media time, not clock time: at rate 2.0, 7.5 clock seconds are 15 media
// seconds, giving 15 updates and one sync that stores 15; at rate 0.5 the same needs 30 clock
// seconds.
TEST_F(AudioPlayerObservers, TheObserversRunOnMediaTimeEveryFifteenSecondsAndEverySecond) {
  struct Case {
    float rate;
    double seconds;       // of the clock
    std::size_t updates;  // the 1-second observer's now-playing updates
    double storedTime;    // the 15-second observer's syncs write the time
  };
  // At rate 1.0, 31 seconds give 31 updates but store 30, the time of the last 15-second sync;
  // 14.5 seconds reach no sync, so the stored time stays 0.
  const Case cases[] = {
      {1.0f, 14.5, 14, 0}, {1.0f, 15, 15, 15}, {1.0f, 31, 31, 30},  {2.0f, 7.0, 14, 0},
      {2.0f, 7.5, 15, 15}, {2.0f, 15, 30, 30}, {0.5f, 29.5, 14, 0}, {0.5f, 30, 15, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", " << c.seconds << " s");
    // The track is long enough that no case reaches its end.
    makeSession({{0, 100000}}, 0);
    makePlayer(false, c.rate);
    player->play(false, false);
    settle();
    ASSERT_EQ(player->status(), PlayerStatus::playing);
    // Updates posted before the clock runs are not counted.
    const auto updates = count("update");
    run(c.seconds);
    EXPECT_EQ(count("update") - updates, c.updates);
    EXPECT_DOUBLE_EQ(storedTime(), c.storedTime);
    // Destroying the engine keeps its observers out of the next case's counts.
    player->destroy();
  }
}

TEST_F(AudioPlayerObservers, APausedEngineGetsNoObserverCalls) {
  makeSession({{0, 1000}}, 100);
  makePlayer(true);
  player->pause();
  settle();
  const auto updates = count("update");
  const double stored = storedTime();
  // 240 half-second steps, far past both observers' periods.
  run(120);
  EXPECT_EQ(count("update"), updates);
  EXPECT_EQ(storedTime(), stored);
}

TEST_F(AudioPlayerObservers, ADefaultRateChangeReplacesBothObservers) {
  makeSession({{0, 1000}}, 0);
  makePlayer(true);
  // The two observers come in order, the 15-second one first, then the 1-second one.
  const auto before = platform->periodicObservers();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].second, 15);
  EXPECT_EQ(before[1].second, 1);

  player->rateManager().setPlaybackRate(1.5f);
  settle();
  const auto after = platform->periodicObservers();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].second, 15);
  EXPECT_EQ(after[1].second, 1);
  // A rate change registers new observers rather than keeping the old ones.
  EXPECT_NE(after[0].first, before[0].first);
  EXPECT_NE(after[1].first, before[1].first);
  // Still one update per second of media time, at the new speed.
  const auto updates = count("update");
  run(2);
  // At rate 1.5, two clock seconds are three media seconds, so three updates.
  EXPECT_EQ(count("update") - updates, 3u);

  player->destroy();
  EXPECT_TRUE(platform->periodicObservers().empty());
}

// Each case sets a sleep timer, or none, then plays five seconds and pauses for five more.
TEST_F(AudioPlayerObservers, SleepSetIsPostedEverySecondOnlyWhileATimerIsSet) {
  struct Case {
    const char* what;
    std::function<void(AudioPlayer&)> set;
    std::size_t sets;  // in 5 seconds of playback
  };
  const Case cases[] = {
      {"no timer", [](AudioPlayer&) {}, 0},
      {"time mode", [](AudioPlayer& p) { p.startSleepTimer(600); }, 5},
      {"chapter mode, armed", [](AudioPlayer& p) { p.startChapterSleepTimer(500); }, 5},
      {"chapter mode, stored for a later track", [](AudioPlayer& p) { p.startChapterSleepTimer(1500); }, 5},
      {"cancelled",
       [](AudioPlayer& p) {
         p.startSleepTimer(600);
         p.cancelSleepTimer();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    makeSession({{0, 1000}, {1000, 1000}}, 100);
    makePlayer(true);
    c.set(*player);
    settle();
    const auto sets = count("sleep.set");
    const auto updates = count("update");
    tick(5);
    EXPECT_EQ(count("sleep.set") - sets, c.sets);
    // The updates go on at one per second whatever the timer.
    EXPECT_EQ(count("update") - updates, 5u);
    // Paused, the display is not refreshed.
    player->pause();
    settle();
    const auto pausedSets = count("sleep.set");
    // Five more ticks while paused post no sleep.set at all.
    tick(5);
    EXPECT_EQ(count("sleep.set"), pausedSets);
    player->destroy();
  }
}

// Only an ended interruption with the resume option resumes; a suspension of the application
// resumes nothing and is logged once, except below platform version 14.5, where it counts as a
// plain interruption.
TEST_F(AudioPlayerObservers, InterruptionsResumeOnlyWhenTheyEndWithShouldResume) {
  struct Case {
    const char* what;
    Json userInfo;
    std::string platformVersion;
    bool resumes;
    bool logsSuspension;
  };
  const std::uint64_t began = AudioSession::interruptionBegan, ended = AudioSession::interruptionEnded;
  const Case cases[] = {
      {"began", {{AudioSession::interruptionTypeKey, began}}, "16.0", false, false},
      {"ended, should resume",
       {{AudioSession::interruptionTypeKey, ended}, {AudioSession::interruptionOptionKey, std::uint64_t(1)}},
       "16.0",
       true,
       false},
      {"ended", {{AudioSession::interruptionTypeKey, ended}}, "16.0", false, false},
      {"ended, other options",
       {{AudioSession::interruptionTypeKey, ended}, {AudioSession::interruptionOptionKey, std::uint64_t(2)}},
       "16.0",
       false,
       false},
      {"the application was suspended",
       {{AudioSession::interruptionTypeKey, ended},
        {AudioSession::interruptionOptionKey, std::uint64_t(1)},
        {AudioSession::interruptionReasonKey, std::uint64_t(AudioSession::appWasSuspended)}},
       "16.0",
       false,
       true},
      {"a suspension below 14.5 is a plain interruption",
       {{AudioSession::interruptionTypeKey, ended},
        {AudioSession::interruptionOptionKey, std::uint64_t(1)},
        {AudioSession::interruptionReasonKey, std::uint64_t(AudioSession::appWasSuspended)}},
       "14.4",
       true,
       false},
      {"a type that is no unsigned integer", {{AudioSession::interruptionTypeKey, -1}}, "16.0", false, false},
      {"no user info", nullptr, "16.0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whether a suspension counts depends on this version, which the fixture's destructor
    // restores.
    sys::setPlatformVersion(c.platformVersion);
    makeSession({{0, 600}}, 100);
    makePlayer(false);
    // The session was last written a minute ago (after the sync of the engine's first seek):
    // resuming rewinds 10 seconds.
    session.updatedAt = (dispatch::Clock::current().secondsSince1970() - 60) * 1000;
    // The engine reads the session from the store, so the changed updatedAt must be written first.
    storeSession();
    const auto seeks = platform->seeks().size();
    // Seeks and log lines are counted only from here, past those the player's setup caused.
    const auto lines = logLines().size();
    postInterruption(c.userInfo);
    EXPECT_EQ(player->status(), c.resumes ? PlayerStatus::playing : PlayerStatus::paused);
    if (c.resumes) {
      ASSERT_GT(platform->seeks().size(), seeks);
      EXPECT_DOUBLE_EQ(platform->seeks().back().time, 90);
    }
    const auto all = logLines();
    // A suspension's line is looked for only among the lines written after the notification.
    EXPECT_EQ(std::count(all.begin() + lines, all.end(), "AVAudioSession was suspended"), c.logsSuspension ? 1 : 0);
    player->destroy();
  }
}

// Only the loss of a wired headphones port pauses; wireless headphones, speakers, a newly added
// device, a missing previous route and one of another shape all leave it playing.
TEST_F(AudioPlayerObservers, ARouteChangePausesOnlyWhenHeadphonesWentAway) {
  // Builds a previous route whose only output is one port of the given type.
  const auto route = [](const char* portType) { return AudioRouteDescription{{}, {{portType, "Output"}}}.toJson(); };
  const std::uint64_t gone = AudioSession::oldDeviceUnavailable;
  struct Case {
    const char* what;
    Json userInfo;
    bool pauses;
  };
  const Case cases[] = {
      {"headphones unplugged",
       {{AudioSession::routeChangeReasonKey, gone}, {AudioSession::routeChangePreviousRouteKey, route("Headphones")}},
       true},
      {"speakers gone",
       {{AudioSession::routeChangeReasonKey, gone}, {AudioSession::routeChangePreviousRouteKey, route("Speaker")}},
       false},
      {"wireless headphones gone",
       {{AudioSession::routeChangeReasonKey, gone},
        {AudioSession::routeChangePreviousRouteKey, route("BluetoothA2DPOutput")}},
       false},
      {"headphones plugged in",
       {{AudioSession::routeChangeReasonKey, std::uint64_t(AudioSession::newDeviceAvailable)},
        {AudioSession::routeChangePreviousRouteKey, route("Headphones")}},
       false},
      {"no previous route", {{AudioSession::routeChangeReasonKey, gone}}, false},
      {"a previous route of another shape",
       {{AudioSession::routeChangeReasonKey, gone}, {AudioSession::routeChangePreviousRouteKey, "Headphones"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    makeSession({{0, 600}}, 0);
    makePlayer(false);
    player->play(false, false);
    postRouteChange(c.userInfo);
    EXPECT_EQ(player->status(), c.pauses ? PlayerStatus::paused : PlayerStatus::playing);
    // The platform player must stop too, not only the engine's status; when playing it stays at
    // rate 1.0.
    EXPECT_EQ(platform->rate(), c.pauses ? 0.0f : 1.0f);
    player->destroy();
  }
}

}  // namespace
}  // namespace ltv::test
