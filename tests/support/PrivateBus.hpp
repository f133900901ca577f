#pragma once

// A D-Bus daemon of the test's own, standing in for the session bus or the system bus: while it
// lives, the process's (and its children's) address of that bus points at it.

#include <memory>
#include <optional>
#include <string>

namespace ltv::test {

class ChildProcess;

class PrivateBus {
 public:
  enum class Kind { session, system };

  explicit PrivateBus(Kind kind = Kind::session);
  ~PrivateBus();  // stops the daemon and puts the address back as it was
  // One bus for every test of the process, made at the first call: GLib's shared connection and
  // the monitors on it (power profiles, the network) are made once per process and would stay on
  // the bus of the test that came first, gone with it.
  static PrivateBus& ofTheProcess(Kind kind);
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // Whether a client owns the name on this bus now.
  bool hasOwner(const std::string& name) const;

 private:
  const char* variable_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  std::optional<std::string> previous_;
};

}  // namespace ltv::test
