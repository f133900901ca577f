#pragma once

// A private message bus (dbus-daemon with the session configuration) that stands in for the
// system bus: DBUS_SYSTEM_BUS_ADDRESS points at it while it lives. Make it before the code under
// test first looks for the system bus.

#include <memory>
#include <string>

#include "tests/support/ChildProcess.hpp"

namespace ltv::test {

class PrivateSystemBus {
 public:
  PrivateSystemBus();  // fails the test (and throws) when the daemon gives no address
  ~PrivateSystemBus();
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

}  // namespace ltv::test
