// The engine on the real parts around it: the GStreamer player, moved by playerctl through the
// media-player interface on a private session bus, and paused and resumed by a private sound
// server's calls and route changes (PulseAudio's corking, or the desktop's own look at PipeWire's
// streams).

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <gio/gio.h>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/player/NowPlayingInfo.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/records/DeviceSettings.hpp"
#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "platform/media/mpris/MprisService.hpp"
#include "platform/media/session/SoundServerCalls.hpp"
#include "platform/media/session/SoundServerRoutes.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/database/MainLoopThread.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/RunProgram.hpp"

namespace ltv::test {
namespace {

std::string playerctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"playerctl", "--player=lyretomevault"});
  return outputOf(arguments);
}

// A downloaded book of one 60-second track, stored as a session of the local play method, and the
// engine made for it on the GStreamer player with the given sink.
class EngineOnTheDesktop : public testing::Test {
 protected:
  void start(const std::string& audioSink, std::vector<Chapter> chapters = {}) {
    std::filesystem::create_directories(env.documents() / "book");
    runProgram({"sox", "-n", "-r", "44100", "-c", "2", (env.documents() / "book" / "track.wav").string(), "synth", "60",
                "sine", "440"});
    LocalFile file;
    file.id = "file-1";
    file._contentUrl = "book/track.wav";
    PlaybackSession session;
    session.id = "session-1";
    session.libraryItemId = "li_1";
    session.displayTitle = "The Long Book";
    session.displayAuthor = "Ann Author";
    session.playMethod = PlaybackSession::kLocal;
    session.duration = 60;
    session.chapters = std::move(chapters);
    AudioTrack track;
    track.index = 1;
    track.startOffset = 0;
    track.duration = 60;
    track.localFileId = "file-1";
    session.audioTracks.push_back(track);
    store::Store::open()->write([&](store::Transaction& tx) {
      tx.addOrUpdate(file);
      tx.addOrUpdate(session);
    });
    auto settings = Database::shared().getDeviceSettings();
    settings.allowSeekingOnMediaControls = true;
    settings.jumpForwardTime = 10;
    Database::shared().saveDeviceSettings(settings);

    media::GStreamerPlayerSettings playerSettings{.audioSink = audioSink, .audioSession = audioSession};
    media::installMediaServices(
        {[playerSettings] { return media::makeGStreamerQueuePlayer(playerSettings); }, audioSession, nullptr, nullptr});
    NowPlayingInfo::shared().setSessionMetadata({"session-1", "li_1", "The Long Book", "Ann Author", false});
    dispatch::MainRunLoop::shared().sync([&] { player = AudioPlayer::make("session-1", true, 1.0f); });
    ASSERT_TRUE(eventually([&] { return player->status() == PlayerStatus::playing && time() > 0.5; }));
  }
  ~EngineOnTheDesktop() override { stop(); }
  // Before the private daemons of the derived fixtures go.
  void stop() {
    if (player) dispatch::MainRunLoop::shared().sync([&] { player->destroy(); });
    player.reset();
    // The destroyed player's last sync would otherwise run on into the next test, or the process's end.
    PlayerProgress::waitForPendingSyncs();
    media::installMediaServices({});
  }
  double time() const { return player->getCurrentTime().value_or(-1); }
  static double storedTime() { return Database::shared().getPlaybackSession("session-1")->currentTime; }
  bool platformPlays() const { return player->rateManager().rate() > 0; }

  AppEnvironment env;
  MainLoopThread mainLoop;
  std::shared_ptr<media::AudioSession> audioSession = std::make_shared<media::AudioSession>();
  std::shared_ptr<AudioPlayer> player;
};

class EngineOnTheSessionBus : public EngineOnTheDesktop {
 protected:
  ~EngineOnTheSessionBus() override { stop(); }
  PrivateBus bus;
};

TEST_F(EngineOnTheSessionBus, PlayerctlShowsTheSessionAndMovesTheRealPlayer) {
  start("fake");
  const auto services = media::mediaServices();
  media::MprisService mediaControls(services.nowPlayingCenter, services.remoteCommandCenter,
                                    dispatch::MainRunLoop::shared());
  ASSERT_TRUE(eventually([&] { return bus.hasOwner("org.mpris.MediaPlayer2.lyretomevault"); }));
  ASSERT_TRUE(eventually([] { return playerctl({"status"}) == "Playing"; }, {}, test::costlyLooks));
  EXPECT_EQ(playerctl({"metadata", "--format", "{{xesam:title}}|{{artist}}"}), "The Long Book|Ann Author");

  // The position follows the player.
  const double first = std::stod(playerctl({"position"}));
  ASSERT_TRUE(eventually([&] { return std::stod(playerctl({"position"})) > first + 0.5; }, {}, test::costlyLooks));

  playerctl({"play-pause"});
  ASSERT_TRUE(eventually([&] { return player->status() == PlayerStatus::paused && !platformPlays(); }));
  EXPECT_TRUE(eventually([] { return playerctl({"status"}) == "Paused"; }, {}, test::costlyLooks));

  playerctl({"position", "30"});
  ASSERT_TRUE(eventually([&] { return std::abs(time() - 30) < 0.5; })) << time();
  playerctl({"next"});  // the jump forward of 10 seconds
  ASSERT_TRUE(eventually([&] { return std::abs(time() - 40) < 0.5; })) << time();
  playerctl({"play-pause"});
  EXPECT_TRUE(eventually([&] { return player->status() == PlayerStatus::playing && platformPlays(); }));
}

// Reads the player's properties over a connection of the test's own, quicker than a program.
class PropertyReader {
 public:
  explicit PropertyReader(const std::string& address)
      : connection_(
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr)) {}
  ~PropertyReader() {
    if (connection_) g_object_unref(connection_);
  }
  // The position in seconds; NaN when it could not be read.
  double position() {
    GVariant* value = get("Position");
    if (!value) return NAN;
    const double seconds = double(g_variant_get_int64(value)) / 1e6;
    g_variant_unref(value);
    return seconds;
  }
  std::string title() {
    GVariant* metadata = get("Metadata");
    if (!metadata) return "";
    std::string text;
    if (GVariant* title = g_variant_lookup_value(metadata, "xesam:title", G_VARIANT_TYPE_STRING)) {
      text = g_variant_get_string(title, nullptr);
      g_variant_unref(title);
    }
    g_variant_unref(metadata);
    return text;
  }

 private:
  GVariant* get(const char* property) {
    if (!connection_) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.mpris.MediaPlayer2.lyretomevault",
                                                  "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", property),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  GDBusConnection* connection_;
};

// In chapter mode (the default) the desktop shows the chapter of the player's own time and the
// position in it: it follows the player, and never runs back while it plays.
TEST_F(EngineOnTheSessionBus, InChapterModeThePositionIsThePlayersTimeInTheChapterShown) {
  constexpr double secondChapter = 3.5;
  start("fake", {{0, 0, secondChapter, "Opening"}, {1, secondChapter, 60, "The Road"}});
  const auto services = media::mediaServices();
  media::MprisService mediaControls(services.nowPlayingCenter, services.remoteCommandCenter,
                                    dispatch::MainRunLoop::shared());
  ASSERT_TRUE(eventually([&] { return bus.hasOwner("org.mpris.MediaPlayer2.lyretomevault"); }));
  PropertyReader desktop(bus.address());
  ASSERT_TRUE(eventually([&] { return desktop.title() == "Opening"; })) << desktop.title();
  // The service began with the dictionary as it stood; it follows from the next publication on,
  // which the player makes at each second of its time.
  const double followed = std::floor(time()) + 1.1;
  ASSERT_TRUE(eventually([&] { return time() > followed; }));

  struct Sample {
    double before, position, after;
  };
  std::vector<Sample> samples;
  while (time() < secondChapter + 2.5) {
    const double before = time();
    const double position = desktop.position();
    samples.push_back({before, position, time()});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(desktop.title(), "The Road");
  // Within a read's span of the player's time, less a little for the publication on its way.
  constexpr double slack = 0.3;
  const Sample* previous = nullptr;
  for (const auto& sample : samples) {
    // The next chapter shows from the next publication on, within a second of the player's time.
    const bool first = sample.after < secondChapter, second = sample.before >= secondChapter + 1.1;
    if (!first && !second) {
      previous = nullptr;
      continue;
    }
    const double start = second ? secondChapter : 0;
    EXPECT_GE(sample.position, sample.before - start - slack) << "at " << sample.before;
    EXPECT_LE(sample.position, sample.after - start + slack) << "at " << sample.after;
    if (previous) {
      EXPECT_GE(sample.position, previous->position) << "ran back at " << sample.before;
    }
    previous = &sample;
  }
}

class EngineOnTheSoundServer : public EngineOnTheDesktop {
 protected:
  ~EngineOnTheSoundServer() override { stop(); }
  PrivateBus bus;
  PrivateSoundServer server;
};

TEST_F(EngineOnTheSoundServer, PlayerctlShowsThePlayerPlayingOnTheSoundServer) {
  start("pulsesink");
  const auto services = media::mediaServices();
  media::MprisService mediaControls(services.nowPlayingCenter, services.remoteCommandCenter,
                                    dispatch::MainRunLoop::shared());
  ASSERT_TRUE(eventually(
      [] {
        return outputOf({"playerctl", "--list-all"}) == "lyretomevault";
      },
      {}, test::costlyLooks));
  ASSERT_TRUE(eventually([] { return playerctl({"status"}) == "Playing"; }, {}, test::costlyLooks));
  EXPECT_EQ(server.sinksOfThisProcess(), std::vector<std::string>{PrivateSoundServer::headphones});
  const double first = std::stod(playerctl({"position"}));
  EXPECT_TRUE(eventually([&] { return std::stod(playerctl({"position"})) > first + 0.5; }, {}, test::costlyLooks));
}

TEST_F(EngineOnTheSoundServer, ACallPausesThePlayerAndItsEndResumesItWithTheAutoRewind) {
  media::SoundServerCalls calls(audioSession, dispatch::MainRunLoop::shared());
  ASSERT_TRUE(eventually([&] { return calls.isFollowing(); }));
  start("pulsesink");
  ASSERT_EQ(server.sinksOfThisProcess(), std::vector<std::string>{PrivateSoundServer::headphones});
  ASSERT_TRUE(eventually([&] { return time() > 1; }));
  {
    auto call = server.startCall(2);
    ASSERT_TRUE(eventually([&] { return !platformPlays(); }));
    EXPECT_EQ(player->status(), PlayerStatus::playing) << "an interruption leaves the engine's status";
    // The stop of the platform player syncs the time it stopped at; after that sync, the session
    // says it was last played at 20 a minute ago, so resuming rewinds by 10 seconds.
    ASSERT_TRUE(eventually([&] { return std::abs(storedTime() - time()) < 0.05; }));
    PlayerProgress::waitForPendingSyncs();
    store::Store::open()->write([&](store::Transaction& tx) {
      auto session = Database::shared().getPlaybackSession("session-1");
      session->currentTime = 20;
      session->updatedAt = (dispatch::Clock::current().secondsSince1970() - 60) * 1000;
      tx.addOrUpdate(*session);
    });
    ASSERT_TRUE(call->wait(patience));
  }
  ASSERT_TRUE(eventually([&] { return platformPlays(); }));
  EXPECT_NEAR(time(), 10, 1.5);
}

TEST_F(EngineOnTheSoundServer, UnpluggingTheHeadphonesPausesAndLosingAnotherSinkDoesNot) {
  media::SoundServerRoutes routes(audioSession, dispatch::MainRunLoop::shared());
  ASSERT_TRUE(eventually([&] { return routes.isFollowing(); }));
  start("pulsesink");
  server.addSink("line", "device.description=Line");
  // Off a wireless headset: it plays on.
  server.addSink("buds", "device.bus=bluetooth device.form_factor=headset");
  server.moveStreamsOfThisProcess("buds");
  ASSERT_TRUE(eventually([&] { return server.sinksOfThisProcess() == std::vector<std::string>{"buds"}; }, {},
                         test::costlyLooks));
  server.removeSink("buds");
  ASSERT_TRUE(
      eventually([&] { return server.sinksOfThisProcess().size() == 1 && server.sinksOfThisProcess()[0] != "buds"; },
                 {}, test::costlyLooks));
  // Off the speakers: it plays on.
  server.moveStreamsOfThisProcess(PrivateSoundServer::speakers);
  ASSERT_TRUE(
      eventually([&] { return server.sinksOfThisProcess() == std::vector<std::string>{PrivateSoundServer::speakers}; },
                 {}, test::costlyLooks));
  server.removeSink(PrivateSoundServer::speakers);
  ASSERT_TRUE(eventually(
      [&] {
        return server.sinksOfThisProcess().size() == 1 &&
               server.sinksOfThisProcess()[0] != PrivateSoundServer::speakers;
      },
      {}, test::costlyLooks));
  // Off the headphones: it pauses.
  server.moveStreamsOfThisProcess(PrivateSoundServer::headphones);
  ASSERT_TRUE(eventually(
      [&] { return server.sinksOfThisProcess() == std::vector<std::string>{PrivateSoundServer::headphones}; }, {},
      test::costlyLooks));
  EXPECT_EQ(player->status(), PlayerStatus::playing);
  server.removeSink(PrivateSoundServer::headphones);
  EXPECT_TRUE(eventually([&] { return player->status() == PlayerStatus::paused && !platformPlays(); }));
}

}  // namespace
}  // namespace ltv::test
