// The network path as GIO's network monitor reads it from NetworkManager, here a stand-in on a
// private system bus. GIO makes its monitor once per process, so the bus and the stand-in serve
// every test of the process, and each test leaves the network as it found it.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/dispatch/Queues.hpp"
#include "platform/system/NetworkPathMonitor.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/StandInNetworkManager.hpp"

namespace ltv::test {
namespace {

using Path = sys::NetworkPath;

StandInNetworkManager& theProcessNetworkManager() {
  static StandInNetworkManager networkManager{PrivateBus::ofTheProcess(PrivateBus::Kind::system).address()};
  return networkManager;
}

// What one monitor reported, in order.
class Reports {
 public:
  void add(const Path& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    changed_.notify_all();
  }
  // Waits for a report after the first `seen` ones; false when none came.
  bool waitForMoreThan(std::size_t seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return paths_.size() > seen; });
  }
  bool waitFor(const Path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return !paths_.empty() && paths_.back() == path; });
  }
  std::vector<Path> all() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Path> paths_;
};

class NetworkPathMonitorTest : public testing::Test {
 protected:
  NetworkPathMonitorTest() { ::setenv("GIO_USE_NETWORK_MONITOR", "networkmanager", 1); }
  ~NetworkPathMonitorTest() override {
    networkManager.setMetered(false);
    networkManager.setConnectivity(StandInNetworkManager::connectedGlobal, StandInNetworkManager::full);
    EXPECT_TRUE(eventually([] { return sys::currentNetworkPath() == Path{false, false}; }));
    keepProcessWhenSystemBusCloses();
  }

  void follow(sys::NetworkPathMonitor& monitor, Reports& reports) {
    monitor.setPathUpdateHandler([this, &reports](const Path& path) {
      EXPECT_TRUE(queue.isCurrent());
      reports.add(path);
    });
    monitor.start(queue);
  }

  StandInNetworkManager& networkManager = theProcessNetworkManager();
  dispatch::SerialQueue queue{"network-test"};
};

TEST_F(NetworkPathMonitorTest, ReportsThePathAtStartAndAfterEachChange) {
  using NM = StandInNetworkManager;
  struct Step {
    const char* what;
    std::function<void(NM&)> change;
    Path expected;
  };
  // Each starts from an unmetered path with full connectivity.
  const std::vector<Step> steps{
      {"metered", [](NM& nm) { nm.setMetered(true); }, {.isExpensive = true, .isConstrained = false}},
      {"limited", [](NM& nm) { nm.setConnectivity(NM::connectedGlobal, NM::limited); }, {false, true}},
      {"no internet", [](NM& nm) { nm.setConnectivity(NM::connectedGlobal, NM::none); }, {false, true}},
      {"site only", [](NM& nm) { nm.setConnectivity(NM::connectedSite, NM::full); }, {false, true}},
      {"local only", [](NM& nm) { nm.setConnectivity(NM::connectedLocal, NM::full); }, {false, true}},
      {"behind a portal", [](NM& nm) { nm.setConnectivity(NM::connectedGlobal, NM::portal); }, {false, false}},
      {"metered and limited",
       [](NM& nm) {
         nm.setMetered(true);
         nm.setConnectivity(NM::connectedGlobal, NM::limited);
       },
       {true, true}},
  };

  sys::NetworkPathMonitor monitor;
  Reports reports;
  follow(monitor, reports);
  ASSERT_TRUE(reports.waitForMoreThan(0));
  EXPECT_EQ(reports.all().front(), (Path{false, false}));
  EXPECT_EQ(sys::currentNetworkPath(), (Path{false, false}));

  for (const auto& step : steps) {
    const std::size_t seen = reports.all().size();
    step.change(networkManager);
    ASSERT_TRUE(reports.waitForMoreThan(seen)) << step.what;
    EXPECT_TRUE(reports.waitFor(step.expected)) << step.what;
    EXPECT_EQ(sys::currentNetworkPath(), step.expected) << step.what;

    networkManager.setMetered(false);
    networkManager.setConnectivity(NM::connectedGlobal, NM::full);
    ASSERT_TRUE(reports.waitFor({false, false})) << "back from " << step.what;
  }
}

// Both monitors report on one queue, the earlier one first: once the running one has had a
// report, the other would have had its own.
TEST_F(NetworkPathMonitorTest, ACancelledMonitorReportsNothingMore) {
  sys::NetworkPathMonitor cancelled, cancelsItself, running;
  Reports cancelledReports, ownReports, runningReports;
  follow(cancelled, cancelledReports);
  cancelsItself.setPathUpdateHandler([&](const Path& path) {
    ownReports.add(path);
    cancelsItself.cancel();
  });
  cancelsItself.start(queue);
  follow(running, runningReports);
  ASSERT_TRUE(runningReports.waitForMoreThan(0));
  ASSERT_TRUE(cancelledReports.waitForMoreThan(0));
  cancelled.cancel();

  networkManager.setMetered(true);
  ASSERT_TRUE(runningReports.waitFor({true, false}));
  EXPECT_EQ(cancelledReports.all().size(), 1u);
  EXPECT_EQ(ownReports.all().size(), 1u);
}

}  // namespace
}  // namespace ltv::test
