#pragma once

// Waits until the condition holds, looking again every 20 ms, for at most the tests' patience;
// answers whether it came to hold. For conditions that no event of the code tells about (another
// program's view, a daemon's state).

#include <chrono>
#include <thread>

#include "tests/support/Patience.hpp"

namespace ltv::test {

template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ltv::test
