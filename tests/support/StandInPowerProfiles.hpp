#pragma once

// A stand-in power-profiles service for tests: net.hadess.PowerProfiles with its ActiveProfile
// property ("balanced" at first), which the test switches.

#include <mutex>
#include <string>

#include "tests/support/StandInService.hpp"

namespace ltv::test {

class StandInPowerProfiles {
 public:
  explicit StandInPowerProfiles(const std::string& busAddress);
  // "power-saver", "balanced" or "performance"; announced with PropertiesChanged.
  void setActiveProfile(const std::string& profile);

 private:
  std::mutex mutex_;
  std::string profile_ = "balanced";
  StandInService service_;
};

}  // namespace ltv::test
