#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ltv::test {

// How long a test waits for what should come at once; only a failing test (or a machine under
// heavy load) waits that long.
constexpr auto patience = std::chrono::seconds(20);

// Looks at the condition until it holds, for as long as patience allows; `meanwhile` runs
// between two looks (the main loop's pending work, say). False when patience ran out.
inline bool eventually(const std::function<bool()>& condition, const std::function<void()>& meanwhile = {}) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ltv::test
