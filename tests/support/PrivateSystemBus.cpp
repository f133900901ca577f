/*
 * Runs a dbus-daemon child with the session configuration and makes the address it prints this
 * process's system bus address until destruction, which unsets the variable rather than restoring
 * an earlier one.
 */
#include "tests/support/PrivateSystemBus.hpp"

#include <cstdlib>
#include <stdexcept>

namespace ltv::test {

PrivateSystemBus::PrivateSystemBus()
    : daemon_(std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"})) {
  auto line = daemon_->readLine();
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon gave no address");
  address_ = *line;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

}  // namespace ltv::test
