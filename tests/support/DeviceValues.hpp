#pragma once

// Fixed device values for one test: a machine id of its own (or none) and a client version,
// restored to the build's values afterwards.

#include <fstream>
#include <optional>
#include <string>

#include "platform/system/ApplicationServices.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::test {

class DeviceValues {
 public:
  static constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kVersion = "4.2.1";

  DeviceValues() : saved_(sys::bundleShortVersion()) {
    std::ofstream(dir_ / "machine-id") << kMachineId << "\n";
    sys::setMachineIdFile(dir_ / "machine-id");
    sys::setBundleShortVersion(kVersion);
  }
  ~DeviceValues() {
    sys::setMachineIdFile("/etc/machine-id");
    sys::setBundleShortVersion(saved_);
  }
  DeviceValues(const DeviceValues&) = delete;
  DeviceValues& operator=(const DeviceValues&) = delete;

  void withoutMachineId() { sys::setMachineIdFile(dir_ / "absent"); }
  void withoutVersion() { sys::setBundleShortVersion(std::nullopt); }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

}  // namespace ltv::test
