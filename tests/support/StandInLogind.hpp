#pragma once

// A stand-in systemd-logind for tests: org.freedesktop.login1 with the Manager's Inhibit method.
// Each inhibitor is the end of a pipe it hands out; the lock counts as released once every copy
// of that end is closed, as logind's does.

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

  explicit StandInLogind(const std::string& busAddress);
  ~StandInLogind();

  std::vector<Inhibitor> inhibitors() const;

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
