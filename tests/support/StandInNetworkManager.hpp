#pragma once

// A stand-in for NetworkManager on a test's private bus: it owns "org.freedesktop.NetworkManager"
// and offers the properties that GIO's network monitor reads (State, Connectivity, Metered),
// announcing each change with PropertiesChanged as the real service does.

#include <cstdint>
#include <mutex>
#include <string>

#include "tests/support/StandInService.hpp"

namespace ltv::test {

class StandInNetworkManager {
 public:
  // NetworkManager's own numbers.
  enum State : std::uint32_t { connectedLocal = 50, connectedSite = 60, connectedGlobal = 70 };
  enum Connectivity : std::uint32_t { none = 1, portal = 2, limited = 3, full = 4 };
  enum Metered : std::uint32_t { meteredYes = 1, meteredNo = 2 };

  // Returns once the name is owned.
  explicit StandInNetworkManager(const std::string& busAddress);

  void setMetered(bool metered);
  void setConnectivity(State state, Connectivity connectivity);

 private:
  std::mutex mutex_;
  std::uint32_t state_ = connectedGlobal;
  std::uint32_t connectivity_ = full;
  std::uint32_t metered_ = meteredNo;
  StandInService service_;  // last: it reads the values above
};

// GIO ends the process when its shared system-bus connection closes; a test whose private system
// bus stops before the process ends calls this first.
void keepProcessWhenSystemBusCloses();

}  // namespace ltv::test
