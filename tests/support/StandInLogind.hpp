#pragma once

// A stand-in systemd-logind for tests: org.freedesktop.login1 with the Manager's Inhibit method
// and its PrepareForSleep signal. Each inhibitor is the end of a pipe it hands out; the lock
// counts as released once every copy of that end is closed, as logind's does. Under another bus
// name it is an impostor, whose signals are no logind's.

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/StandInService.hpp"

namespace ltv::test {

class StandInLogind {
 public:
  struct Inhibitor {
    std::string what, who, why, mode;
    bool released;
  };

  explicit StandInLogind(const std::string& busAddress, const std::string& busName = "org.freedesktop.login1");
  ~StandInLogind();

  std::vector<Inhibitor> inhibitors() const;
  // Tells that the system goes to sleep (true) or has woken up (false).
  void prepareForSleep(bool sleeping);

 private:
  struct Taken {
    std::string what, who, why, mode;
    int readEnd;
  };
  mutable std::mutex mutex_;
  std::vector<Taken> taken_;
  StandInService service_;  // last: it serves calls until it goes
};

}  // namespace ltv::test
