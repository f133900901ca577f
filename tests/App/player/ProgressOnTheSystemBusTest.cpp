// Progress recording with the real system services, on a private system bus: the low-power
// interval from the power-profiles service, and logind's inhibitor around every sync.

#include <fstream>
#include <functional>
#include <thread>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/LowPowerMode.hpp"
#include "tests/App/player/ProgressFixture.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/StandInLogind.hpp"
#include "tests/support/StandInPowerProfiles.hpp"

namespace ltv::test {
namespace {

// The bus comes first: the fixture's engine syncs already when its time observers see the first
// seek, and the system services are looked for once per process.
struct OnAPrivateSystemBus {
  // A reference to the process's one private system bus, so every test in this suite reuses the
  // same bus.
  PrivateBus& bus = PrivateBus::ofTheProcess(PrivateBus::Kind::system);
};

// C++ constructs bases in the order they are listed, so this base order is what builds the bus
// before ProgressFixture's constructor runs.
class ProgressOnTheSystemBus : protected OnAPrivateSystemBus, public ProgressFixture {};

// A gap between two syncs, and how many reports those two syncs should add together.
struct WindowCase {
  double gap;
  std::size_t reports;
};

TEST_F(ProgressOnTheSystemBus, ThePowerSaverProfileStretchesTheIntervalToAMinute) {
  StandInPowerProfiles profiles(bus.address());
  resetSession(std::nullopt);
  sync(100, 0, false);
  // Without the power-saver profile the interval is 15 seconds.
  EXPECT_EQ(PlayerProgress::serverSyncInterval(), 15);

  profiles.setActiveProfile("power-saver");
  ASSERT_TRUE(eventually([] { return sys::isLowPowerModeEnabled(); }));
  // With a 60-second interval, gaps of 30 and exactly 60 both give one report, and only 60.001
  // gives a second one. A second report therefore needs strictly more than the interval since the
  // last.
  for (const auto& c : {WindowCase{30, 1}, {60, 1}, {60.001, 2}}) {
    SCOPED_TRACE(c.gap);
    // A never-updated, never-reported session makes each case's first sync report at once.
    resetSession(std::nullopt);
    const auto before = reports();
    sync(100, 0, false);
    EXPECT_EQ(PlayerProgress::serverSyncInterval(), 60);
    // The gap is turned into whole microseconds; for example, 60.001 becomes 60001000.
    clock.advance(std::chrono::microseconds(std::int64_t(c.gap * 1e6)));
    sync(101, 0, false);
    EXPECT_EQ(reports() - before, c.reports);
  }
}

TEST_F(ProgressOnTheSystemBus, LogindHoldsOffSuspendWhileASyncRuns) {
  StandInLogind logind(bus.address());
  resetSession(std::nullopt);
  // The report is held at the server, so the inhibitor is checked while the sync is still running.
  auto gate = startSyncWithHeldReport(130, 15);
  auto taken = logind.inhibitors();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].why, "LTV:syncFromPlayer");
  EXPECT_EQ(taken[0].what, "sleep");
  EXPECT_EQ(taken[0].mode, "delay");
  EXPECT_FALSE(taken[0].released) << "the report is under way";
  gate->open();
  PlayerProgress::waitForPendingSyncs();
  // The release is polled because it can follow the finished sync a little later.
  EXPECT_TRUE(eventually([&] { return logind.inhibitors()[0].released; }));
}

TEST_F(ProgressOnTheSystemBus, AStoreFailureStillEndsTheTask) {
  StandInLogind logind(bus.address());
  auto broken = AppDelegate::makeStoreConfiguration();
  broken.fileURL = env.dataDirectory() / "garbage.store";
  // The file holds 8192 'x' bytes at the store's location, so opening the store during the sync
  // fails.
  std::ofstream(broken.fileURL) << std::string(8192, 'x');  // not a store
  store::Configuration::setDefaultConfiguration(broken);
  sync(130, 0, true);
  // The working configuration is restored right after the sync, so the later reads and the
  // teardown use a usable store.
  store::Configuration::setDefaultConfiguration(AppDelegate::makeStoreConfiguration());
  bool failed = false;
  for (const auto& line : logLines()) failed |= line.starts_with("Failed to syncFromPlayer ");
  EXPECT_TRUE(failed);
  ASSERT_EQ(logind.inhibitors().size(), 1u);
  EXPECT_TRUE(eventually([&] { return logind.inhibitors()[0].released; }));
  EXPECT_EQ(reports(), 0u);
}

TEST_F(ProgressOnTheSystemBus, ASyncWithoutItsEngineOnlyBeginsAndEndsItsTask) {
  StandInLogind logind(bus.address());
  const auto before = *storedSession();
  // The handle has the session id but an empty player. Only the inhibitor is taken and released:
  // nothing is stored and nothing is reported.
  PlayerProgress::syncFromPlayer({kSessionId, {}}, 500, 0, false);
  EXPECT_EQ(storedSession()->currentTime, before.currentTime);
  EXPECT_EQ(storedSession()->updatedAt, before.updatedAt);
  EXPECT_EQ(reports(), 0u);
  ASSERT_EQ(logind.inhibitors().size(), 1u);
  EXPECT_TRUE(eventually([&] { return logind.inhibitors()[0].released; }));
}

}  // namespace
}  // namespace ltv::test
