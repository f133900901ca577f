// Background tasks and low-power mode on a private system bus, with stand-in services.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/system/BackgroundTask.hpp"
#include "platform/system/LowPowerMode.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/StandInLogind.hpp"
#include "tests/support/StandInPowerProfiles.hpp"

namespace ltv::test {
namespace {

class SystemBus : public testing::Test {
 protected:
  PrivateBus& bus = PrivateBus::ofTheProcess(PrivateBus::Kind::system);
  LogCapture log;
};

TEST_F(SystemBus, ATaskHoldsOffSuspendFromItsBeginToItsEnd) {
  StandInLogind logind(bus.address());
  {
    sys::BackgroundTask task("LTV:test");
    EXPECT_TRUE(task.holdsOffSuspend());
    auto taken = logind.inhibitors();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].what, "sleep");
    EXPECT_EQ(taken[0].mode, "delay");
    EXPECT_EQ(taken[0].why, "LTV:test");
    EXPECT_FALSE(taken[0].who.empty());
    EXPECT_FALSE(taken[0].released);
    task.end();
    EXPECT_FALSE(task.holdsOffSuspend());
    // The stand-in's own copy of the descriptor goes once its answer is sent.
    EXPECT_TRUE(eventually([&] { return logind.inhibitors()[0].released; }));
    // A second task that is never ended: its inhibitor is entry 1 and stays held until the task is
    // destroyed at the closing brace.
    sys::BackgroundTask dropped("LTV:dropped");
    EXPECT_FALSE(logind.inhibitors()[1].released);
  }
  EXPECT_TRUE(eventually([&] { return logind.inhibitors()[1].released; })) << "released when the task goes";
}

TEST_F(SystemBus, WithoutLogindTasksStillBeginAndEndAndSaySoOnce) {
  // Three tasks begin and end without logind, yet the missing-service line must appear only once
  // in the captured log.
  for (int i = 0; i < 3; ++i) {
    sys::BackgroundTask task("LTV:test");
    EXPECT_FALSE(task.holdsOffSuspend());
    task.end();
  }
  int lines = 0;
  for (const auto& r : log.records()) lines += r.text == "no logind; background tasks cannot hold off suspend";
  EXPECT_EQ(lines, 1);
}

TEST_F(SystemBus, ABusThatComesBackIsUsedAgain) {
  {
    StandInLogind logind(bus.address());
    sys::BackgroundTask task("LTV:first");
    EXPECT_TRUE(task.holdsOffSuspend());
  }
  StandInLogind again(bus.address());
  sys::BackgroundTask task("LTV:second");
  EXPECT_TRUE(task.holdsOffSuspend());
  ASSERT_EQ(again.inhibitors().size(), 1u);
}

TEST_F(SystemBus, LowPowerModeFollowsThePowerSaverProfile) {
  StandInPowerProfiles profiles(bus.address());
  EXPECT_FALSE(sys::isLowPowerModeEnabled());
  profiles.setActiveProfile("power-saver");
  // The profile change reaches the code over the bus, not at once, so the check polls instead of
  // reading once.
  EXPECT_TRUE(eventually([] { return sys::isLowPowerModeEnabled(); }));
  profiles.setActiveProfile("performance");
  EXPECT_TRUE(eventually([] { return !sys::isLowPowerModeEnabled(); }));
}

TEST_F(SystemBus, LowPowerModeIsOffWithoutAPowerProfilesService) { EXPECT_FALSE(sys::isLowPowerModeEnabled()); }

}  // namespace
}  // namespace ltv::test
