/*
 * Tests three media services. A remote command center calls a command's targets only while that
 * command is enabled, and it copes with a handler that changes the targets while it runs. An audio
 * route description comes back unchanged from its JSON and refuses JSON of any other shape. An
 * observer list stops calling an observation once it is invalidated, even in the middle of a
 * notification.
 */
#include <gtest/gtest.h>

#include "platform/media/AudioSession.hpp"
#include "platform/media/Observation.hpp"
#include "platform/media/RemoteCommandCenter.hpp"

namespace ltv::media {
namespace {

TEST(RemoteCommandCenterTest, SendsToTheTargetsOfAnEnabledCommandOnly) {
  RemoteCommandCenter center;
  std::vector<double> positions;
  center.addTarget(RemoteCommandKind::changePlaybackPosition, [&](const RemoteCommandEvent& event) {
    positions.push_back(std::get<ChangePlaybackPositionEvent>(event.detail).positionTime);
    return RemoteCommandStatus::success;
  });
  const RemoteCommandEvent event{RemoteCommandKind::changePlaybackPosition, ChangePlaybackPositionEvent{90}};

  // The target is in place but the command starts disabled, so send reports commandFailed without
  // calling it, and positions stays empty.
  EXPECT_EQ(center.send(event), RemoteCommandStatus::commandFailed);  // not enabled yet
  center.setEnabled(RemoteCommandKind::changePlaybackPosition, true);
  EXPECT_EQ(center.send(event), RemoteCommandStatus::success);
  EXPECT_EQ(positions, std::vector<double>{90});

  // A handler may set the commands up again while it runs.
  center.setEnabled(RemoteCommandKind::play, true);
  center.addTarget(RemoteCommandKind::play, [&](const RemoteCommandEvent&) {
    center.removeAllTargets(RemoteCommandKind::play);
    return RemoteCommandStatus::noSuchContent;
  });
  // send returns the handler's own status, even though the handler removed every play target while
  // it ran.
  EXPECT_EQ(center.send({RemoteCommandKind::play, {}}), RemoteCommandStatus::noSuchContent);
  EXPECT_EQ(center.targetCount(RemoteCommandKind::play), 0u);
  // An enabled command with no targets left also gives commandFailed.
  EXPECT_EQ(center.send({RemoteCommandKind::play, {}}), RemoteCommandStatus::commandFailed);
}

TEST(AudioRouteDescriptionTest, ComesBackFromItsJsonAndRefusesOtherShapes) {
  AudioRouteDescription route{{}, {{AudioPortType::headphones, "Wired"}, {AudioPortType::hdmi, "TV"}}};
  auto back = AudioRouteDescription::fromJson(route.toJson());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->outputs.size(), 2u);
  EXPECT_EQ(back->outputs[0].portType, AudioPortType::headphones);
  EXPECT_EQ(back->outputs[1].portName, "TV");

  // Each of these is refused: a bare string, outputs as an object instead of an array, and an
  // output without a portType.
  for (const char* text : {R"("route")", R"({"outputs": {}})", R"({"outputs": [{"portName": "x"}]})"})
    EXPECT_FALSE(AudioRouteDescription::fromJson(Json::parse(text))) << text;
}

TEST(ObserverListTest, AnObserverInvalidatedDuringANotificationIsNotCalledAfterIt) {
  ObserverList<int> list;
  std::vector<std::string> calls;
  Observation second;
  // first is added before second, so notify(1) runs first, which invalidates second before its
  // turn comes. second is never called. After first.invalidate(), notify(2) calls no one.
  Observation first = list.add([&](int value) {
    calls.push_back("first " + std::to_string(value));
    second.invalidate();
  });
  second = list.add([&](int value) { calls.push_back("second " + std::to_string(value)); });
  list.notify(1);
  first.invalidate();
  list.notify(2);
  EXPECT_EQ(calls, std::vector<std::string>{"first 1"});
}

}  // namespace
}  // namespace ltv::media
