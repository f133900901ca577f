// The media-player interface on a private session bus, read and driven by playerctl and
// dbus-send as a desktop would.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/Image.hpp"
#include "platform/media/mpris/MprisPlayerState.hpp"
#include "platform/media/mpris/MprisService.hpp"
#include "platform/system/RemoteControlEvents.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/RunProgram.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::media {
namespace {

using test::costlyLooks;
using test::eventually;
using test::outputOf;
using test::patience;
using test::runProgram;

// The well-known bus name the service must own; startService waits until the bus reports an owner
// for it.
constexpr const char* kBusName = "org.mpris.MediaPlayer2.lyretomevault";

// The --player option makes playerctl address only this service, even when other players share the
// bus.
std::string playerctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"playerctl", "--player=lyretomevault"});
  return outputOf(arguments);
}

// dbus-send to the player's object; the reply, or the error's name and text.
test::ProgramResult send(const std::string& member, std::vector<std::string> arguments = {}) {
  // --print-reply makes dbus-send wait for the reply and print it; failures land in the result's
  // errors.
  std::vector<std::string> argv{
      "dbus-send", "--session", "--print-reply", std::string("--dest=") + kBusName, "/org/mpris/MediaPlayer2", member};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv);
}

std::string playerProperty(const std::string& name) {
  // Returns dbus-send's printed reply, such as a variant line, and callers search it for the value
  // text.
  return send("org.freedesktop.DBus.Properties.Get", {"string:org.mpris.MediaPlayer2.Player", "string:" + name}).output;
}

// Always the same item. Rate 0 reads as paused, and the 3600 s duration is shown as 3600000000
// microseconds.
NowPlayingDictionary bookAt(double elapsed, float rate) {
  return {{NowPlayingKey::externalContentIdentifier, std::string("play-session-1")},
          {NowPlayingKey::title, std::string("Chapter 3")},
          {NowPlayingKey::albumTitle, std::string("The Long Book")},
          {NowPlayingKey::artist, std::string("Ann Author")},
          {NowPlayingKey::playbackDuration, 3600.0},
          {NowPlayingKey::elapsedPlaybackTime, elapsed},
          {NowPlayingKey::playbackRate, rate},
          {NowPlayingKey::defaultPlaybackRate, 1.0f}};
}

std::shared_ptr<const Artwork> twoByTwoCover() {
  // A 2x2 RGBA image is 16 bytes.
  auto image = std::make_shared<Image>(Image{2, 2, std::vector<std::uint8_t>(16, 200)});
  // The provider ignores the requested size and always returns the same image.
  return std::make_shared<Artwork>(Artwork{image->size(), [image](ImageSize) { return image; }});
}

class MprisServiceTest : public ::testing::Test {
 protected:
  MprisServiceTest() {
    for (auto kind : {RemoteCommandKind::play, RemoteCommandKind::pause, RemoteCommandKind::togglePlayPause,
                      RemoteCommandKind::nextTrack, RemoteCommandKind::previousTrack,
                      RemoteCommandKind::changePlaybackPosition, RemoteCommandKind::changePlaybackRate}) {
      commands->setEnabled(kind, true);
      // Each handler records the event, wakes nextEvent and returns whatever answer the test has
      // set, so a test can make every command fail.
      commands->addTarget(kind, [this](const RemoteCommandEvent& event) {
        std::lock_guard lock(mutex);
        received.push_back(event);
        changed.notify_all();
        return answer;
      });
    }
    // These rates become the service's MinimumRate 0.5 and MaximumRate 2, which the command test
    // reads back.
    commands->setSupportedPlaybackRates({0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f});
    // Paired with the destructor; the failure test ends and restarts receiving in between to see
    // the not-receiving error.
    sys::beginReceivingRemoteControlEvents();
  }
  ~MprisServiceTest() override { sys::endReceivingRemoteControlEvents(); }

  void startService() {
    // Until the name has an owner, playerctl and dbus-send calls would fail, so this waits for it.
    service =
        std::make_unique<MprisService>(nowPlaying, commands, commandQueue, MprisSettings{.coverFolder = covers.path()});
    ASSERT_TRUE(eventually([&] { return bus.hasOwner(kBusName); }));
  }

  std::optional<RemoteCommandEvent> nextEvent() {
    std::unique_lock lock(mutex);
    // Returns events in arrival order, or nullopt when none arrives within patience.
    if (!changed.wait_for(lock, patience, [&] { return !received.empty(); })) return std::nullopt;
    auto event = received.front();
    received.erase(received.begin());
    return event;
  }

  // Declared first and so destroyed last, after the service that is connected to it.
  test::PrivateBus bus;
  test::TempDir covers;
  std::shared_ptr<NowPlayingCenter> nowPlaying = std::make_shared<NowPlayingCenter>();
  std::shared_ptr<RemoteCommandCenter> commands = std::make_shared<RemoteCommandCenter>();
  dispatch::SerialQueue commandQueue{"remote commands"};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RemoteCommandEvent> received;
  RemoteCommandStatus answer = RemoteCommandStatus::success;
  std::unique_ptr<MprisService> service;
};

TEST_F(MprisServiceTest, ShowsTheNowPlayingItemItsCoverStatusAndRunningPosition) {
  startService();
  // Before any now-playing info is published, the player shows as stopped.
  EXPECT_EQ(playerctl({"status"}), "Stopped");

  auto info = bookAt(100, 1);
  info[NowPlayingKey::artwork] = twoByTwoCover();
  nowPlaying->setNowPlayingInfo(info);
  // Each look runs playerctl, so it polls with costlyLooks.
  ASSERT_TRUE(eventually([] { return playerctl({"status"}) == "Playing"; }, {}, costlyLooks));
  EXPECT_EQ(
      playerctl({"metadata", "--format", "{{xesam:title}}|{{artist}}|{{album}}|{{mpris:length}}|{{mpris:trackid}}"}),
      "Chapter 3|Ann Author|The Long Book|3600000000|'/com/lyretomevaults/app/track/play_2dsession_2d1'");

  // The cover is a file of the cache, a PNG of the artwork's image.
  const std::string artUrl = playerctl({"metadata", "mpris:artUrl"});
  // rfind with position 0 matches only at the start, making this a prefix test.
  ASSERT_EQ(artUrl.rfind("file://" + covers.path().string() + "/", 0), 0u) << artUrl;
  // The returned filename is kept until the end, where the file's removal is checked, and then
  // freed.
  gchar* path = g_filename_from_uri(artUrl.c_str(), nullptr, nullptr);
  ASSERT_TRUE(path);
  gchar* bytes = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(path, &bytes, &length, nullptr));
  auto cover = decodeImage({reinterpret_cast<std::uint8_t*>(bytes), length});
  g_free(bytes);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->size(), (ImageSize{2, 2}));

  // While playing the position runs on from the published time; paused, it stands.
  const double playing = std::stod(playerctl({"position"}));
  // While playing, the position is at least the published 100 s and less than 100 plus the seconds
  // of patience.
  EXPECT_GE(playing, 100.0);
  EXPECT_LT(playing, 100.0 + std::chrono::seconds(patience).count());
  // Rate 0 makes the status Paused.
  nowPlaying->setNowPlayingInfo(bookAt(250, 0));
  ASSERT_TRUE(eventually([] { return playerctl({"status"}) == "Paused"; }, {}, costlyLooks));
  // While paused, the position is exactly the published time and does not run on.
  EXPECT_EQ(std::stod(playerctl({"position"})), 250.0);
  EXPECT_NE(playerProperty("Rate").find("double 1"), std::string::npos);  // never 0, the default rate while paused

  // Nothing shown: stopped, and the cover file is gone.
  nowPlaying->setNowPlayingInfo(std::nullopt);
  ASSERT_TRUE(eventually([] { return playerctl({"status"}) == "Stopped"; }, {}, costlyLooks));
  // Removal may lag the status change, so it is polled.
  EXPECT_TRUE(eventually([&] { return !g_file_test(path, G_FILE_TEST_EXISTS); }));
  g_free(path);
}

// The shown time runs from the moment the player published it, however late the service takes it
// up: a desktop that starts later, or a loop busy for a while, shows no time behind the player's.
TEST_F(MprisServiceTest, ThePositionRunsFromThePublicationNotFromWhenTheServiceTookItUp) {
  // The info is published before the service exists, and the service starts 1.5 s later.
  nowPlaying->setNowPlayingInfo(bookAt(100, 1));
  const auto published = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  startService();
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - published).count();
  // A 0.2 s slack: if 1.6 s have passed, the position must be at least 101.4.
  EXPECT_GE(std::stod(playerctl({"position"})), 100.0 + since - 0.2);
}

TEST_F(MprisServiceTest, CommandsReachTheRemoteCommandHandlers) {
  // Paused at 100 s, so relative seeks start from exactly 100.
  nowPlaying->setNowPlayingInfo(bookAt(100, 0));
  startService();
  struct Case {
    std::vector<std::string> playerctl;
    RemoteCommandKind kind;
    std::optional<double> position;
  };
  // Stop maps to pause. "10+" from 100 gives 110, and "500-" would give -400, which is clamped to
  // 0.
  const std::vector<Case> cases{
      {{"play"}, RemoteCommandKind::play, {}},
      {{"pause"}, RemoteCommandKind::pause, {}},
      {{"stop"}, RemoteCommandKind::pause, {}},
      {{"play-pause"}, RemoteCommandKind::togglePlayPause, {}},
      {{"next"}, RemoteCommandKind::nextTrack, {}},
      {{"previous"}, RemoteCommandKind::previousTrack, {}},
      {{"position", "30"}, RemoteCommandKind::changePlaybackPosition, 30.0},    // SetPosition on the shown track
      {{"position", "10+"}, RemoteCommandKind::changePlaybackPosition, 110.0},  // Seek, from the paused time
      {{"position", "500-"}, RemoteCommandKind::changePlaybackPosition, 0.0},   // not before the start
  };
  for (const auto& c : cases) {
    // The output is not used; the handler's event is awaited instead.
    playerctl(c.playerctl);
    auto event = nextEvent();
    ASSERT_TRUE(event) << c.playerctl[0];
    EXPECT_EQ(event->command, c.kind) << c.playerctl[0];
    if (c.position) {
      EXPECT_EQ(std::get<ChangePlaybackPositionEvent>(event->detail).positionTime, *c.position);
    }
  }

  // The rate is written as a property, within the supported rates; 0 is a pause.
  EXPECT_NE(playerProperty("MinimumRate").find("double 0.5"), std::string::npos);
  EXPECT_NE(playerProperty("MaximumRate").find("double 2"), std::string::npos);
  // 1.5 is within 0.5 to 2, so it is accepted and reaches the rate handler.
  ASSERT_TRUE(send("org.freedesktop.DBus.Properties.Set",
                   {"string:org.mpris.MediaPlayer2.Player", "string:Rate", "variant:double:1.5"})
                  .succeeded());
  auto rate = nextEvent();
  ASSERT_TRUE(rate);
  EXPECT_EQ(std::get<ChangePlaybackRateEvent>(rate->detail).playbackRate, 1.5f);
  // 3.0 is above MaximumRate 2, so the Set fails and no event is queued.
  EXPECT_FALSE(send("org.freedesktop.DBus.Properties.Set",
                    {"string:org.mpris.MediaPlayer2.Player", "string:Rate", "variant:double:3.0"})
                   .succeeded());
  // Rate 0 arrives as a pause command, not as a rate change.
  ASSERT_TRUE(send("org.freedesktop.DBus.Properties.Set",
                   {"string:org.mpris.MediaPlayer2.Player", "string:Rate", "variant:double:0"})
                  .succeeded());
  auto pause = nextEvent();
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->command, RemoteCommandKind::pause);

  // A position for another track is ignored.
  EXPECT_TRUE(send("org.mpris.MediaPlayer2.Player.SetPosition",
                   {"objpath:/com/lyretomevaults/app/track/other", "int64:5000000"})
                  .succeeded());
  std::lock_guard lock(mutex);
  EXPECT_TRUE(received.empty());
}

TEST_F(MprisServiceTest, AFailedCommandIsADBusErrorAndTheSeekFlagFollowsThePositionCommand) {
  startService();
  // The handlers return this answer, and the service turns it into a D-Bus error name in
  // dbus-send's output.
  answer = RemoteCommandStatus::commandFailed;
  auto failed = send("org.mpris.MediaPlayer2.Player.PlayPause");
  EXPECT_FALSE(failed.succeeded());
  EXPECT_NE(failed.errors.find(MprisService::commandFailedError), std::string::npos) << failed.errors;
  answer = RemoteCommandStatus::noSuchContent;
  EXPECT_NE(send("org.mpris.MediaPlayer2.Player.Play").errors.find(MprisService::noSuchContentError),
            std::string::npos);

  // While remote control events are not being received, a call fails with its own error before
  // reaching any handler.
  sys::endReceivingRemoteControlEvents();
  EXPECT_NE(send("org.mpris.MediaPlayer2.Player.Play").errors.find(MprisService::notReceivingError), std::string::npos);
  sys::beginReceivingRemoteControlEvents();

  EXPECT_NE(playerProperty("CanSeek").find("boolean true"), std::string::npos);
  // CanSeek follows whether the position command is enabled, read fresh on each Get.
  commands->setEnabled(RemoteCommandKind::changePlaybackPosition, false);
  EXPECT_NE(playerProperty("CanSeek").find("boolean false"), std::string::npos);
}

// Seeked, caught by a client of the bus.
TEST_F(MprisServiceTest, AJumpOfTheShownTimeIsSignalledAsSeeked) {
  startService();
  // A separate client connection to the private bus, so the Seeked signal travels over the bus as
  // it would to a desktop.
  GDBusConnection* client =
      g_dbus_connection_new_for_address_sync(bus.address().c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  ASSERT_TRUE(client);
  struct Seen {
    std::mutex mutex;
    std::vector<std::int64_t> positions;
  } seen;
  // The unary + turns the captureless lambda into the plain function pointer GLib needs, and data
  // points at seen.
  guint subscription = g_dbus_connection_signal_subscribe(
      client, nullptr, "org.mpris.MediaPlayer2.Player", "Seeked", "/org/mpris/MediaPlayer2", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          gpointer data) {
        auto seen = static_cast<Seen*>(data);
        gint64 position = 0;
        g_variant_get(parameters, "(x)", &position);
        std::lock_guard lock(seen->mutex);
        seen->positions.push_back(position);
      },
      &seen, nullptr);
  // Match rules are in place once a round trip to the bus has come back.
  g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

  // Paused throughout: 100 to 100.5 is a half-second step, not a jump, while 1800 is a jump.
  nowPlaying->setNowPlayingInfo(bookAt(100, 0));
  nowPlaying->setNowPlayingInfo(bookAt(100.5, 0));  // a step, not a jump
  nowPlaying->setNowPlayingInfo(bookAt(1800, 0));
  auto caught = [&] {
    // Signal callbacks are dispatched from the main context that was the thread default at
    // subscription, so this thread iterates it without blocking.
    g_main_context_iteration(nullptr, FALSE);
    std::lock_guard lock(seen.mutex);
    return !seen.positions.empty();
  };
  EXPECT_TRUE(eventually(caught));
  {
    std::lock_guard lock(seen.mutex);
    // Exactly one Seeked is expected, carrying 1800 s in microseconds.
    EXPECT_EQ(seen.positions, std::vector<std::int64_t>{1'800'000'000});
  }
  // Unsubscribed before seen goes out of scope, so no later callback can reach it.
  g_dbus_connection_signal_unsubscribe(client, subscription);
  g_object_unref(client);
}

TEST(MprisServiceWithoutBusTest, LogsOnceAndTheCentresGoOn) {
  test::LogCapture log;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ltv-no-bus", 1);
  auto nowPlaying = std::make_shared<NowPlayingCenter>();
  auto commands = std::make_shared<RemoteCommandCenter>();
  dispatch::SerialQueue queue("remote commands");
  {
    // Two services share the centres, yet exactly one log record is expected.
    MprisService first(nowPlaying, commands, queue);
    MprisService second(nowPlaying, commands, queue);
    ASSERT_TRUE(eventually([&] { return !log.records().empty(); }));
    // Publishing still works with no bus.
    nowPlaying->setNowPlayingInfo(bookAt(5, 1));
  }
  // The info outlives both services unchanged.
  EXPECT_EQ(nowPlaying->nowPlayingInfo()->size(), bookAt(5, 1).size());
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].text.find("no session bus"), std::string::npos) << records[0].text;
}

TEST(MprisPlayerStateTest, JumpsAreTheTimesThatLeaveWhereThePositionWouldHaveRun) {
  const dispatch::TimePoint start(std::chrono::seconds(1000));
  struct Case {
    const char* what;
    double firstElapsed;
    float rate;
    double secondsLater;
    double nextElapsed;
    bool otherItem;
    bool jump;
  };
  // After one second at rate 2 from 100, 102 is expected. 131 is 30 s beyond the expected 101, and
  // 90 is 11 s behind it. A new identifier dropping to 0 is not a jump.
  const std::vector<Case> cases{
      {"a second of playing", 100, 1, 1, 101, false, false},
      {"a second at rate 2", 100, 2, 1, 102, false, false},
      {"a time that stood still for a second", 100, 2, 1, 100, false, false},
      {"a skip forward", 100, 1, 1, 131, false, true},
      {"a skip back", 100, 1, 1, 90, false, true},
      {"a seek while paused", 100, 0, 5, 200, false, true},
      {"another item", 100, 1, 1, 0, true, false},
  };
  for (const auto& c : cases) {
    MprisPlayerState state;
    // The first update has nothing to jump from, so it never reports one.
    EXPECT_FALSE(state.update(bookAt(c.firstElapsed, c.rate), start)) << c.what;
    auto next = bookAt(c.nextElapsed, c.rate);
    if (c.otherItem) next[NowPlayingKey::externalContentIdentifier] = std::string("play-session-2");
    EXPECT_EQ(state.update(next, start + std::chrono::milliseconds(int(c.secondsLater * 1000))), c.jump) << c.what;
  }
}

// A publication carries a time read a little before it went out, so it lands behind where the
// position had run to.
TEST(MprisPlayerStateTest, WhilePlayingThePositionNeverRunsBackShortOfAJump) {
  const dispatch::TimePoint start(std::chrono::seconds(1000));
  const auto at = [&](int milliseconds) { return start + std::chrono::milliseconds(milliseconds); };
  MprisPlayerState state;
  // At rate 1, one second on, the position has run to 101.
  state.update(bookAt(100, 1), at(0));
  EXPECT_DOUBLE_EQ(state.position(at(1000)), 101.0);
  // 100.95 is behind the 101 already shown, so the shown position holds rather than stepping back.
  EXPECT_FALSE(state.update(bookAt(100.95, 1), at(1000)));
  EXPECT_DOUBLE_EQ(state.position(at(1000)), 101.0);
  // At 1040 ms the published time has reached 100.99, still short of 101; at 1500 ms it is 100.95
  // + 0.5 = 101.45.
  EXPECT_DOUBLE_EQ(state.position(at(1040)), 101.0) << "waits for the time to catch up";
  EXPECT_DOUBLE_EQ(state.position(at(1500)), 101.45);
  // Paused, it is the time published; a jump back shows at once.
  state.update(bookAt(101.4, 0), at(1500));
  EXPECT_DOUBLE_EQ(state.position(at(1600)), 101.4);
  state.update(bookAt(101.4, 1), at(2000));
  // 90 is far from the expected 101.9, so it counts as a jump and is shown at once.
  EXPECT_TRUE(state.update(bookAt(90, 1), at(2500)));
  EXPECT_DOUBLE_EQ(state.position(at(2500)), 90.0);

  // The next chapter is a track of its own, which starts where it starts.
  auto chapter = [](double elapsed, std::int64_t number) {
    auto info = bookAt(elapsed, 1);
    info[NowPlayingKey::chapterNumber] = number;
    return info;
  };
  // The chapter number makes a different track id, so a drop from 299.5 to 0.4 is a new track, not
  // a jump.
  state.update(chapter(299.5, 3), at(3000));
  const std::string third = state.trackId();
  EXPECT_FALSE(state.update(chapter(0.4, 4), at(4000)));
  EXPECT_NE(state.trackId(), third);
  EXPECT_DOUBLE_EQ(state.position(at(4000)), 0.4);
}

}  // namespace
}  // namespace ltv::media
