/*
 * Starts a dbus-daemon of its own as a ChildProcess and takes the bus address from the daemon's
 * first output line. It then points the session or system bus variable at that address, keeping
 * the earlier value for the destructor to restore. ofTheProcess keeps one function-local static
 * per kind, created on first use, and hasOwner queries the daemon with dbus-send.
 */
#include "tests/support/PrivateBus.hpp"

#include <cstdlib>
#include <stdexcept>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/RunProgram.hpp"

namespace ltv::test {

PrivateBus::PrivateBus(Kind kind)
    : variable_(kind == Kind::session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS") {
  // The session configuration lets any client own any name, which the stand-in services of a
  // system bus need too.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  // --print-address=1 writes the address to standard output; an empty or missing line within
  // patience counts as a failed start.
  auto line = daemon_->readLine(patience);
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start: " + daemon_->standardError());
  address_ = *line;
  if (const char* before = std::getenv(variable_)) previous_ = before;
  ::setenv(variable_, address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  // The daemon_ member is destroyed after this body, so the variable is restored while the daemon
  // is still running.
  if (previous_) ::setenv(variable_, previous_->c_str(), 1);
  else ::unsetenv(variable_);
}

PrivateBus& PrivateBus::ofTheProcess(Kind kind) {
  if (kind == Kind::session) {
    static PrivateBus session(Kind::session);
    return session;
  }
  static PrivateBus system(Kind::system);
  return system;
}

bool PrivateBus::hasOwner(const std::string& name) const {
  auto result = runProgram({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  // Decides by searching the printed reply text, so a failed dbus-send counts as no owner.
  return result.output.find("boolean true") != std::string::npos;
}

}  // namespace ltv::test
