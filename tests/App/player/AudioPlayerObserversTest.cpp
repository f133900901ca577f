// The engine's periodic observers, its handling of the audio session's interruptions and route
// changes, and the now-playing update, on the simulated player and the manual clock.

#include <algorithm>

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

class AudioPlayerObservers : public PlayerFixture {
 protected:
  ~AudioPlayerObservers() override { sys::setPlatformVersion("16.0"); }

  void postInterruption(const Json& userInfo) {
    dispatch::NotificationCenter::defaultCenter().post(AudioSession::interruptionNotification, userInfo);
  }
  void postRouteChange(const Json& userInfo) {
    dispatch::NotificationCenter::defaultCenter().post(AudioSession::routeChangeNotification, userInfo);
  }
};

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
       "16.0", true, false},
      {"ended", {{AudioSession::interruptionTypeKey, ended}}, "16.0", false, false},
      {"ended, other options",
       {{AudioSession::interruptionTypeKey, ended}, {AudioSession::interruptionOptionKey, std::uint64_t(2)}},
       "16.0", false, false},
      {"the application was suspended",
       {{AudioSession::interruptionTypeKey, ended},
        {AudioSession::interruptionOptionKey, std::uint64_t(1)},
        {AudioSession::interruptionReasonKey, std::uint64_t(AudioSession::appWasSuspended)}},
       "16.0", false, true},
      {"a suspension below 14.5 is a plain interruption",
       {{AudioSession::interruptionTypeKey, ended},
        {AudioSession::interruptionOptionKey, std::uint64_t(1)},
        {AudioSession::interruptionReasonKey, std::uint64_t(AudioSession::appWasSuspended)}},
       "14.4", true, false},
      {"a type that is no unsigned integer", {{AudioSession::interruptionTypeKey, -1}}, "16.0", false, false},
      {"no user info", nullptr, "16.0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sys::setPlatformVersion(c.platformVersion);
    // The session was last written a minute ago: resuming rewinds 10 seconds.
    makeSession({{0, 600}}, 100);
    session.updatedAt = (dispatch::Clock::current().secondsSince1970() - 60) * 1000;
    storeSession();
    makePlayer(false);
    const auto seeks = platform->seeks().size();
    const auto lines = logLines().size();
    postInterruption(c.userInfo);
    EXPECT_EQ(player->status(), c.resumes ? PlayerStatus::playing : PlayerStatus::paused);
    if (c.resumes) {
      ASSERT_GT(platform->seeks().size(), seeks);
      EXPECT_DOUBLE_EQ(platform->seeks().back().time, 90);
    }
    const auto all = logLines();
    EXPECT_EQ(std::count(all.begin() + lines, all.end(), "AVAudioSession was suspended"), c.logsSuspension ? 1 : 0);
    player->destroy();
  }
}

TEST_F(AudioPlayerObservers, ARouteChangePausesOnlyWhenHeadphonesWentAway) {
  const auto route = [](const char* portType) {
    return AudioRouteDescription{{}, {{portType, "Output"}}}.toJson();
  };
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
    EXPECT_EQ(platform->rate(), c.pauses ? 0.0f : 1.0f);
    player->destroy();
  }
}

}  // namespace
}  // namespace ltv::test
