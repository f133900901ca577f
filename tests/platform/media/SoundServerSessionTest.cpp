// The audio session's notifications from the real sound server and system bus: a private sound
// server with two null sinks (PulseAudio with role-based corking, or PipeWire without), the
// GStreamer player playing on it, and a stand-in logind on a private system bus.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "platform/media/session/RouteFollower.hpp"
#include "platform/media/session/SoundServerCalls.hpp"
#include "platform/media/session/SoundServerRoutes.hpp"
#include "platform/media/session/SystemSleepMonitor.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/RunProgram.hpp"
#include "tests/support/StandInLogind.hpp"

namespace ltv::media {
namespace {

using test::costlyLooks;
using test::eventually;
using test::patience;
using test::PrivateSoundServer;

// The user info of each notification of one name, as posted.
class Notifications {
 public:
  explicit Notifications(const std::string& name)
      : token_(dispatch::NotificationCenter::defaultCenter().addObserver(name, [this](const dispatch::Notification& n) {
          std::lock_guard lock(mutex_);
          received_.push_back(n.userInfo);
          changed_.notify_all();
        })) {}
  ~Notifications() { dispatch::NotificationCenter::defaultCenter().removeObserver(token_); }

  // Waits until that many have come, and gives them all.
  std::vector<Json> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> received_;
  dispatch::NotificationCenter::Token token_;
};

std::string previousOutput(const Json& userInfo) {
  auto route = AudioRouteDescription::fromJson(userInfo.value(AudioSession::routeChangePreviousRouteKey, Json()));
  if (!route || route->outputs.size() != 1) return "<no single output>";
  return route->outputs[0].portType;
}

// A long tone, played by the GStreamer player on the sound server.
class PlayingOnTheSoundServer {
 public:
  explicit PlayingOnTheSoundServer(const test::TempDir& folder, std::shared_ptr<AudioSession> session = nullptr,
                                   dispatch::Executor* notificationQueue = nullptr) {
    const auto tone = folder / "tone.wav";
    test::runProgram({"sox", "-n", "-r", "44100", "-c", "2", tone.string(), "synth", "60", "sine", "440"});
    player = makeGStreamerQueuePlayer(
        {.audioSink = "pulsesink", .audioSession = std::move(session), .notificationQueue = notificationQueue});
    player->insert(std::make_shared<PlayerItem>(UrlAsset{"file://" + tone.string(), {}}), nullptr);
    player->play();
  }
  // The sink's stream is made anew while the pipeline starts: it stays once time runs.
  bool isRunning() const { return player->currentTime() > 0.2; }
  std::shared_ptr<QueuePlayer> player;
};

class SoundServerSessionTest : public ::testing::Test {
 protected:
  PrivateSoundServer server;
  test::TempDir folder;
  std::shared_ptr<AudioSession> session = std::make_shared<AudioSession>();
  dispatch::SerialQueue notificationQueue{"audio session"};
};

TEST_F(SoundServerSessionTest, AStreamMovedOffASinkThatWentAwayIsARouteChangeFromThatSinksOutput) {
  Notifications routeChanges(AudioSession::routeChangeNotification);
  SoundServerRoutes routes(session, notificationQueue);
  ASSERT_TRUE(eventually([&] { return routes.isFollowing(); }));
  PlayingOnTheSoundServer playing(folder);
  ASSERT_TRUE(eventually([&] { return playing.isRunning(); }));
  ASSERT_EQ(server.sinksOfThisProcess(), std::vector<std::string>{PrivateSoundServer::headphones});

  // Moves by the user, and sinks going away that nothing of ours plays on, change no route.
  server.moveStreamsOfThisProcess(PrivateSoundServer::speakers);
  ASSERT_TRUE(
      eventually([&] { return server.sinksOfThisProcess() == std::vector<std::string>{PrivateSoundServer::speakers}; },
                 {}, costlyLooks));
  server.addSink("spare", "device.form_factor=speaker");
  server.removeSink("spare");
  server.moveStreamsOfThisProcess(PrivateSoundServer::headphones);
  ASSERT_TRUE(eventually(
      [&] { return server.sinksOfThisProcess() == std::vector<std::string>{PrivateSoundServer::headphones}; }, {},
      costlyLooks));

  server.removeSink(PrivateSoundServer::headphones);
  auto received = routeChanges.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0][AudioSession::routeChangeReasonKey], std::uint64_t(AudioSession::oldDeviceUnavailable));
  EXPECT_EQ(previousOutput(received[0]), AudioPortType::headphones);
  EXPECT_TRUE(
      eventually([&] { return server.sinksOfThisProcess() == std::vector<std::string>{PrivateSoundServer::speakers}; },
                 {}, costlyLooks));

  // A device that is no headphones gives its own kind of output.
  server.addSink("television", "device.form_factor=tv");
  server.moveStreamsOfThisProcess("television");
  ASSERT_TRUE(eventually([&] { return server.sinksOfThisProcess() == std::vector<std::string>{"television"}; }, {},
                         costlyLooks));
  server.removeSink("television");
  received = routeChanges.waitFor(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(previousOutput(received[1]), AudioPortType::hdmi);

  // A wireless headset is no wired headphones, though it calls itself a headset.
  server.addSink("buds", "device.bus=bluetooth device.form_factor=headset");
  server.moveStreamsOfThisProcess("buds");
  ASSERT_TRUE(
      eventually([&] { return server.sinksOfThisProcess() == std::vector<std::string>{"buds"}; }, {}, costlyLooks));
  server.removeSink("buds");
  received = routeChanges.waitFor(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(previousOutput(received[2]), AudioPortType::bluetoothA2DP);
}

// Whether the server corks the player's stream for the call or the desktop tells the session of
// it, the player pauses once and is asked to resume once.
TEST_F(SoundServerSessionTest, ACallPausesThePlayerAsAnInterruptionAndItsEndAsksToResume) {
  Notifications interruptions(AudioSession::interruptionNotification);
  SoundServerCalls calls(session, notificationQueue);
  ASSERT_TRUE(eventually([&] { return calls.isFollowing(); }));
  PlayingOnTheSoundServer playing(folder, session, &notificationQueue);
  ASSERT_TRUE(eventually([&] { return playing.isRunning(); }));
  EXPECT_NE(server.pactl({"list", "sink-inputs"}).output.find("media.role = \"music\""), std::string::npos);

  auto call = server.startCall(1.5);
  auto received = interruptions.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], Json({{AudioSession::interruptionTypeKey, std::uint64_t(AudioSession::interruptionBegan)}}));
  EXPECT_EQ(playing.player->rate(), 0.0f) << "the player paused for the call";

  ASSERT_EQ(call->wait(patience), 0);
  received = interruptions.waitFor(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], Json({{AudioSession::interruptionTypeKey, std::uint64_t(AudioSession::interruptionEnded)},
                               {AudioSession::interruptionOptionKey, std::uint64_t(AudioSession::shouldResume)}}));
  EXPECT_EQ(playing.player->rate(), 0.0f) << "resuming is for the listener's engine to decide";

  // A call while paused interrupts nothing, so nothing is told; a call while playing again is.
  ASSERT_EQ(server.startCall(1.5)->wait(patience), 0);
  playing.player->play();
  ASSERT_EQ(server.startCall(1.5)->wait(patience), 0);
  received = interruptions.waitFor(4);
  std::vector<std::uint64_t> types;
  for (const auto& userInfo : received) types.push_back(userInfo[AudioSession::interruptionTypeKey]);
  EXPECT_EQ(types, (std::vector<std::uint64_t>{1, 0, 1, 0}));
}

TEST(OutputPortOfASinkTest, NamesTheKindOfOutput) {
  struct Case {
    SinkDescription sink;
    const char* portType;
  };
  const std::vector<Case> cases{
      {{"null", "Null", "headphone", "", "", 0}, AudioPortType::headphones},
      {{"pci", "Built-in", "internal", "pci", "analog-output-headphones", 3}, AudioPortType::headphones},
      {{"pci", "Built-in", "internal", "pci", "analog-output-speaker", 2}, AudioPortType::builtInSpeaker},
      {{"usb", "Headset", "headset", "usb", "", 0}, AudioPortType::headphones},
      {{"bluez", "Buds", "headphone", "bluetooth", "headphone-output", 15}, AudioPortType::bluetoothA2DP},
      // Wireless by its bus alone: the port does not say so.
      {{"bluez", "Headset", "headset", "bluetooth", "headset-output", 6}, AudioPortType::bluetoothA2DP},
      {{"bluez", "Buds", "headphone", "bluetooth", "", 0}, AudioPortType::bluetoothA2DP},
      {{"hdmi", "TV", "", "pci", "hdmi-output-0", 10}, AudioPortType::hdmi},
      {{"line", "Line", "", "pci", "analog-output-lineout", 4}, AudioPortType::lineOut},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outputPortOf(c.sink).portType, c.portType) << c.sink.name << " " << c.sink.activePort;
}

// Two sinks, each with speakers and a headphone jack; this process's stream plays on the second.
TEST(RouteFollowerTest, OnlyThePortOrSinkThatThePlayerLeftIsALostRoute) {
  auto sink = [](const char* name, const char* port, int type) {
    return SinkDescription{name, name, "internal", "pci", port, type};
  };
  RouteFollower follower;
  follower.sinkSeen(1, sink("first", "analog-output-headphones", 3), {});
  follower.sinkSeen(2, sink("second", "analog-output-headphones", 3), {});
  EXPECT_FALSE(follower.streamSeen(10, 2));

  // The other sink's headphones pulled out: not the player's route.
  EXPECT_FALSE(follower.sinkSeen(1, sink("first", "analog-output-speaker", 2), {"analog-output-headphones"}));
  // The player's sink changing to a port that is still there: the user's choice.
  EXPECT_FALSE(follower.sinkSeen(2, sink("second", "analog-output-speaker", 2), {}));
  EXPECT_FALSE(follower.sinkSeen(2, sink("second", "analog-output-headphones", 3), {}));
  // The player's own headphones pulled out.
  auto lost = follower.sinkSeen(2, sink("second", "analog-output-speaker", 2), {"analog-output-headphones"});
  ASSERT_TRUE(lost);
  EXPECT_EQ(outputPortOf(*lost).portType, AudioPortType::headphones);
  EXPECT_EQ(lost->name, "second");

  // Both streams moved off a removed sink: one lost route; a move between sinks that stay is none.
  follower.streamSeen(11, 2);
  follower.sinkRemoved(2);
  EXPECT_EQ(follower.streamSeen(10, 1), 2u);
  EXPECT_EQ(follower.streamSeen(11, 1), 2u);
  auto gone = follower.sinkGone(2);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name, "second");
  EXPECT_FALSE(follower.sinkGone(2));
  // A stream that is gone plays on no sink: the first sink's port going away is no lost route.
  follower.streamRemoved(10);
  follower.streamRemoved(11);
  EXPECT_FALSE(follower.sinkSeen(1, sink("first", "analog-output-headphones", 3), {}));
  EXPECT_FALSE(follower.sinkSeen(1, sink("first", "analog-output-speaker", 2), {"analog-output-headphones"}));
}

TEST(SystemSleepMonitorTest, TheSystemGoingToSleepIsAnInterruptionForASuspendedApplication) {
  test::PrivateBus systemBus(test::PrivateBus::Kind::system);
  Notifications interruptions(AudioSession::interruptionNotification);
  dispatch::SerialQueue queue("audio session");
  SystemSleepMonitor monitor(std::make_shared<AudioSession>(), queue);
  ASSERT_TRUE(eventually([&] { return monitor.isListening(); }));

  // Only logind is listened to: the same signal from anyone else is not.
  test::StandInLogind impostor(systemBus.address(), "org.example.NotLogind");
  impostor.prepareForSleep(true);
  test::StandInLogind logind(systemBus.address());
  logind.prepareForSleep(false);  // waking up: nothing
  logind.prepareForSleep(true);
  logind.prepareForSleep(false);
  logind.prepareForSleep(true);

  auto received = interruptions.waitFor(2);
  ASSERT_EQ(received.size(), 2u);
  for (const auto& userInfo : received) {
    EXPECT_EQ(userInfo[AudioSession::interruptionTypeKey], std::uint64_t(AudioSession::interruptionBegan));
    EXPECT_EQ(userInfo[AudioSession::interruptionReasonKey], std::uint64_t(AudioSession::appWasSuspended));
    EXPECT_FALSE(userInfo.contains(AudioSession::interruptionOptionKey));
  }
}

// Starts one instance of a part of the audio session, with the question whether it reached its
// service.
template <class Part, bool (Part::*reached)() const>
std::pair<std::shared_ptr<void>, std::function<bool()>> startPart(dispatch::SerialQueue& queue) {
  auto part = std::make_shared<Part>(std::make_shared<AudioSession>(), queue);
  return {part, [p = part.get()] { return (p->*reached)(); }};
}

// A part whose service is missing goes on without it, and two instances log one line between them.
TEST(AudioSessionPartWithoutItsServiceTest, LogsOnce) {
  struct Case {
    const char* variable;
    const char* address;
    const char* line;
    std::pair<std::shared_ptr<void>, std::function<bool()>> (*start)(dispatch::SerialQueue&);
  };
  const Case cases[] = {
      {"PULSE_SERVER", "unix:/nonexistent/ltv-no-sound-server", "no sound server",
       &startPart<SoundServerRoutes, &SoundServerRoutes::isFollowing>},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ltv-no-system-bus", "no system bus",
       &startPart<SystemSleepMonitor, &SystemSleepMonitor::isListening>},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    test::LogCapture log;
    ::setenv(c.variable, c.address, 1);
    dispatch::SerialQueue queue("audio session");
    {
      auto [first, reached] = c.start(queue);
      auto second = c.start(queue);
      ASSERT_TRUE(eventually([&] { return !log.records().empty(); }));
      EXPECT_FALSE(reached());
    }
    ::unsetenv(c.variable);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find(c.line), std::string::npos) << records[0].text;
  }
}

}  // namespace
}  // namespace ltv::media
