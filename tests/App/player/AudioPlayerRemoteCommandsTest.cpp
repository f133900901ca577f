// The engine's remote commands: their set-up in order, and each handler with and without an
// engine and with an event of the wrong kind.

#include <cmath>
#include <limits>

#include "App/App/plugins/LtvDatabase.hpp"
#include "App/Shared/player/PlayerHandler.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/records/DeviceSettings.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/foundation/NumberText.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/shell/Bridge.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/RemoteControlEvents.hpp"
#include "tests/App/player/PlayerFixture.hpp"
#include "tests/support/FakeClient.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {
namespace {

using ltv::formatDouble;
using media::ChangePlaybackPositionEvent;
using media::ChangePlaybackRateEvent;
using media::RemoteCommandEvent;
using media::RemoteCommandKind;
using media::RemoteCommandStatus;
using media::SkipIntervalEvent;

// Fixture whose every test starts with a jump forward of 30 s, a jump back of 10 s and seeking
// allowed from media controls.
class AudioPlayerRemoteCommands : public PlayerFixture {
 protected:
  AudioPlayerRemoteCommands() { setDeviceSettings(30, 10, true); }
  // Reads the stored device settings, changes the three fields the remote commands use, and saves
  // them back; an engine's set-up takes them as they are then.
  static void setDeviceSettings(std::int64_t forward, std::int64_t backward, bool allowSeeking) {
    auto settings = Database::shared().getDeviceSettings();
    settings.jumpForwardTime = forward;
    settings.jumpBackwardsTime = backward;
    settings.allowSeekingOnMediaControls = allowSeeking;
    Database::shared().saveDeviceSettings(settings);
  }
  // Stores the chapter mode in the player settings; the position command reads it when it runs, as
  // the chapter test shows.
  static void setChapterMode(bool on) {
    auto settings = getPlayerSettings();
    settings.chapterTrack = on;
    store::Store::open()->write([&](store::Transaction& tx) { tx.addOrUpdate(settings); });
  }
  media::RemoteCommandCenter& center() { return *media::mediaServices().remoteCommandCenter; }
  // Hands the event to the shared command center and returns the status its handler gave.
  RemoteCommandStatus send(RemoteCommandEvent event) { return center().send(event); }
  // The engine at book time 100 of a 600-second book, paused.
  void engineAt100() {
    // One track of 600 s, so skips and positions stay inside it.
    makeSession({{0, 600}}, 100);
    makePlayer(false);
  }
  // Builds the expected log text with the same number formatting as the engine's seek line.
  bool seekedFromRemote(double time) const { return logged("SEEK: Seek to " + formatDouble(time) + " from remote"); }
};

// Every one of the nine commands is enabled and has one target, with the intervals of the settings
// and the rates 0.5 to 2.0.
TEST_F(AudioPlayerRemoteCommands, TheNineCommandsAreSetUpWithTheDeviceSettings) {
  engineAt100();
  EXPECT_TRUE(sys::isReceivingRemoteControlEvents());
  for (auto kind : {RemoteCommandKind::play, RemoteCommandKind::pause, RemoteCommandKind::togglePlayPause,
                    RemoteCommandKind::skipForward, RemoteCommandKind::skipBackward, RemoteCommandKind::nextTrack,
                    RemoteCommandKind::previousTrack, RemoteCommandKind::changePlaybackPosition,
                    RemoteCommandKind::changePlaybackRate}) {
    EXPECT_TRUE(center().isEnabled(kind));
    EXPECT_EQ(center().targetCount(kind), 1u);
  }
  EXPECT_EQ(center().preferredIntervals(RemoteCommandKind::skipForward), std::vector<double>{30});
  EXPECT_EQ(center().preferredIntervals(RemoteCommandKind::skipBackward), std::vector<double>{10});
  EXPECT_EQ(center().supportedPlaybackRates(), (std::vector<float>{0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f}));

  // A new set-up replaces the targets, and takes the settings as they are now.
  setDeviceSettings(45, 15, false);
  // A second set-up replaces the targets instead of adding to them, and turning seeking off
  // disables the position command.
  player->setupRemoteTransportControls();
  EXPECT_EQ(center().targetCount(RemoteCommandKind::play), 1u);
  EXPECT_EQ(center().preferredIntervals(RemoteCommandKind::skipForward), std::vector<double>{45});
  EXPECT_FALSE(center().isEnabled(RemoteCommandKind::changePlaybackPosition));
  player->destroy();
  // Destroying the engine stops the reception of remote control events.
  EXPECT_FALSE(sys::isReceivingRemoteControlEvents());
}

// From time 100 with jumps of 30 and 10: skip forward and next track seek to 130, skip back and
// previous track to 90, and a position of 90 is absolute. An event whose payload is not of the
// command's kind gives noSuchContent and no seek.
TEST_F(AudioPlayerRemoteCommands, EachCommandWithAnEngine) {
  struct Case {
    const char* what;
    RemoteCommandEvent event;
    RemoteCommandStatus status;
    std::optional<double> seekTo;
  };
  const Case cases[] = {
      {"skip forward", {RemoteCommandKind::skipForward, SkipIntervalEvent{30}}, RemoteCommandStatus::success, 130.0},
      {"skip backward", {RemoteCommandKind::skipBackward, SkipIntervalEvent{10}}, RemoteCommandStatus::success, 90.0},
      {"skip of the wrong kind", {RemoteCommandKind::skipForward, {}}, RemoteCommandStatus::noSuchContent, {}},
      {"next track", {RemoteCommandKind::nextTrack, {}}, RemoteCommandStatus::success, 130.0},
      {"previous track", {RemoteCommandKind::previousTrack, {}}, RemoteCommandStatus::success, 90.0},
      {"position",
       {RemoteCommandKind::changePlaybackPosition, ChangePlaybackPositionEvent{90}},
       RemoteCommandStatus::success,
       90.0},
      {"position of the wrong kind",
       {RemoteCommandKind::changePlaybackPosition, SkipIntervalEvent{1}},
       RemoteCommandStatus::noSuchContent,
       {}},
      {"rate of the wrong kind", {RemoteCommandKind::changePlaybackRate, {}}, RemoteCommandStatus::noSuchContent, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engineAt100();
    // Counting from the lines logged before the send, so exactly one seek line belongs to this
    // command.
    const auto lines = logLines().size();
    EXPECT_EQ(send(c.event), c.status);
    const auto all = logLines();
    const bool sought = c.seekTo && std::count(all.begin() + lines, all.end(),
                                               "SEEK: Seek to " + formatDouble(*c.seekTo) + " from remote") == 1;
    EXPECT_EQ(sought, c.seekTo.has_value());
    player->destroy();
  }
}

// Once the engine is gone, play, pause, toggle, skips and track commands fail, while position and
// rate still succeed; a payload of the wrong kind is still noSuchContent.
TEST_F(AudioPlayerRemoteCommands, WithoutAnEngineTheTransportFailsAndPositionAndRateSucceed) {
  engineAt100();
  player->destroy();
  settle();
  PlayerProgress::waitForPendingSyncs();  // the last sync holds the engine while it runs
  player.reset();                         // the targets stay until the next engine's set-up
  struct Case {
    const char* what;
    RemoteCommandEvent event;
    RemoteCommandStatus status;
  };
  const Case cases[] = {
      {"play", {RemoteCommandKind::play, {}}, RemoteCommandStatus::commandFailed},
      {"pause", {RemoteCommandKind::pause, {}}, RemoteCommandStatus::commandFailed},
      {"toggle", {RemoteCommandKind::togglePlayPause, {}}, RemoteCommandStatus::commandFailed},
      {"skip forward", {RemoteCommandKind::skipForward, SkipIntervalEvent{30}}, RemoteCommandStatus::commandFailed},
      {"skip backward", {RemoteCommandKind::skipBackward, SkipIntervalEvent{10}}, RemoteCommandStatus::commandFailed},
      {"skip of the wrong kind", {RemoteCommandKind::skipBackward, {}}, RemoteCommandStatus::noSuchContent},
      {"next track", {RemoteCommandKind::nextTrack, {}}, RemoteCommandStatus::commandFailed},
      {"previous track", {RemoteCommandKind::previousTrack, {}}, RemoteCommandStatus::commandFailed},
      {"position",
       {RemoteCommandKind::changePlaybackPosition, ChangePlaybackPositionEvent{90}},
       RemoteCommandStatus::success},
      {"position of the wrong kind",
       {RemoteCommandKind::changePlaybackPosition, {}},
       RemoteCommandStatus::noSuchContent},
      {"rate", {RemoteCommandKind::changePlaybackRate, ChangePlaybackRateEvent{1.5f}}, RemoteCommandStatus::success},
      {"rate of the wrong kind",
       {RemoteCommandKind::changePlaybackRate, ChangePlaybackPositionEvent{1}},
       RemoteCommandStatus::noSuchContent},
  };
  // The events go to the targets of the destroyed engine's set-up, since no new engine replaced
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send(c.event), c.status);
  }
  // The position succeeded without any engine to seek.
  EXPECT_FALSE(logged("SEEK: Seek to 90.0 from remote"));
}

// Updating the settings through the database plug-in renews the commands of the engine the handler
// runs, not only the stored settings.
TEST_F(AudioPlayerRemoteCommands, UpdatingTheDeviceSettingsRenewsTheCurrentEnginesCommands) {
  makeSession({{0, 600}}, 100);
  PlayerHandler::startPlayback(kSessionId, false, 1.0f);
  settle();
  ASSERT_TRUE(PlayerHandler::player());
  EXPECT_TRUE(center().isEnabled(RemoteCommandKind::changePlaybackPosition));

  shell::Bridge bridge;
  bridge.registerPluginInstance(std::make_unique<LtvDatabase>());
  auto client = std::make_shared<FakeClient>();
  bridge.connect(client);
  // The three device settings the commands use, sent as the options of the plug-in call.
  const Json settings{{"jumpForwardTime", 45}, {"jumpBackwardsTime", 15}, {"allowSeekingOnMediaControls", false}};
  bridge.receive(
      client,
      Json{{"id", "1"}, {"plugin", "LtvDatabase"}, {"method", "updateDeviceSettings"}, {"options", settings}}.dump());
  // The set-up hops to the main thread, which this test drives.
  ASSERT_TRUE(
      eventually([&] { return !client->messages().empty(); }, [] { dispatch::MainRunLoop::shared().runPending(); }));
  // Waits for the bridge's pending work before the client is disconnected.
  bridge.drain();
  bridge.disconnect(client);

  EXPECT_EQ(center().preferredIntervals(RemoteCommandKind::skipForward), std::vector<double>{45});
  EXPECT_EQ(center().preferredIntervals(RemoteCommandKind::skipBackward), std::vector<double>{15});
  EXPECT_FALSE(center().isEnabled(RemoteCommandKind::changePlaybackPosition));
  EXPECT_EQ(center().targetCount(RemoteCommandKind::nextTrack), 1u);
  // Next track now jumps by the new 45 s, from 100 to 145.
  EXPECT_EQ(send({RemoteCommandKind::nextTrack, {}}), RemoteCommandStatus::success);
  EXPECT_TRUE(seekedFromRemote(145));
  PlayerHandler::stopPlayback();
}

// With a 10 s jump, next track seeks from 100 to 110, though the next track starts at 105.
TEST_F(AudioPlayerRemoteCommands, NextTrackMovesByTheJumpTimeNotToTheNextTrack) {
  setDeviceSettings(10, 10, true);
  makeSession({{0, 105}, {105, 500}}, 100);
  makePlayer(false);
  EXPECT_EQ(send({RemoteCommandKind::nextTrack, {}}), RemoteCommandStatus::success);
  EXPECT_TRUE(seekedFromRemote(110));
}

// Play, pause and toggle each toggle: the first send plays, the second pauses.
TEST_F(AudioPlayerRemoteCommands, PlayPauseAndToggleAllToggle) {
  for (auto kind : {RemoteCommandKind::play, RemoteCommandKind::pause, RemoteCommandKind::togglePlayPause}) {
    engineAt100();
    // Paused: it plays, with the auto-rewind of a session written a minute ago.
    session.updatedAt = (dispatch::Clock::current().secondsSince1970() - 60) * 1000;
    storeSession();
    EXPECT_EQ(send({kind, {}}), RemoteCommandStatus::success);
    EXPECT_EQ(player->status(), PlayerStatus::playing);
    // The session was last written 60 s ago, and playing from 100 seeks to 90: the auto-rewind for
    // that gap.
    EXPECT_DOUBLE_EQ(platform->seeks().back().time, 90);
    EXPECT_EQ(send({kind, {}}), RemoteCommandStatus::success);
    EXPECT_EQ(player->status(), PlayerStatus::paused);
    player->destroy();
  }
}

// Chapters 0–3600 and 3600–7200, with the engine made at 3650.
TEST_F(AudioPlayerRemoteCommands, APositionInChapterModeIsWithinTheChapter) {
  auto& stored = makeSession({{0, 7200}}, 3650);
  stored.chapters = {{0, 0, 3600, "One"}, {1, 3600, 7200, "Two"}};
  storeSession();
  makePlayer(false);
  setChapterMode(true);
  // The stored time lags until the next sync: the chapter is the one of the player's time, which
  // the desktop shows.
  session.currentTime = 3500;
  storeSession();
  EXPECT_EQ(send({RemoteCommandKind::changePlaybackPosition, ChangePlaybackPositionEvent{90}}),
            RemoteCommandStatus::success);
  // In chapter mode the position is within the chapter of the engine's time: chapter Two starts at
  // 3600, so 90 seeks to 3690.
  EXPECT_TRUE(seekedFromRemote(3690));
  setChapterMode(false);
  EXPECT_EQ(send({RemoteCommandKind::changePlaybackPosition, ChangePlaybackPositionEvent{90}}),
            RemoteCommandStatus::success);
  // Without chapter mode the same position is absolute.
  EXPECT_TRUE(seekedFromRemote(90));
}

TEST_F(AudioPlayerRemoteCommands, TheRateCommandSetsTheRateManagersRateWithinTheRange) {
  engineAt100();
  // The engine plays first, so the new rate shows on the platform player's rate.
  player->play(false, false);
  EXPECT_EQ(send({RemoteCommandKind::changePlaybackRate, ChangePlaybackRateEvent{1.5f}}), RemoteCommandStatus::success);
  EXPECT_FLOAT_EQ(player->rateManager().defaultRate(), 1.5f);
  EXPECT_FLOAT_EQ(platform->rate(), 1.5f);
  EXPECT_EQ(center().supportedPlaybackRates().front(), 0.5f);
  EXPECT_EQ(center().supportedPlaybackRates().back(), 2.0f);

  // A rate that is no speed fails and changes nothing; one past the range is held at its end.
  const float inf = std::numeric_limits<float>::infinity();
  // Zero, negative, NaN and infinite rates fail and leave the rate at 1.5.
  for (const float rate : {0.0f, -1.0f, std::nanf(""), inf}) {
    EXPECT_EQ(send({RemoteCommandKind::changePlaybackRate, ChangePlaybackRateEvent{rate}}),
              RemoteCommandStatus::commandFailed)
        << rate;
    EXPECT_FLOAT_EQ(platform->rate(), 1.5f) << rate;
  }
  // Rates past the range succeed, held at its ends: 3.0 plays at 2.0 and 0.25 at 0.5.
  for (const auto& [rate, held] : {std::pair{3.0f, 2.0f}, {0.25f, 0.5f}}) {
    EXPECT_EQ(send({RemoteCommandKind::changePlaybackRate, ChangePlaybackRateEvent{rate}}),
              RemoteCommandStatus::success);
    EXPECT_FLOAT_EQ(platform->rate(), held) << rate;
    EXPECT_FLOAT_EQ(player->rateManager().defaultRate(), held) << rate;
  }
}

}  // namespace
}  // namespace ltv::test
