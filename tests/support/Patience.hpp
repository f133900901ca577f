#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ltv::test {

// How long a test waits for what should come at once; only a failing test (or a machine under
// heavy load) waits that long.
constexpr auto patience = std::chrono::seconds(20);

// How often to look at a condition that costs a program run or a store read: looking every
// millisecond would load the machine the test measures.
constexpr auto costlyLooks = std::chrono::milliseconds(20);

// Looks at the condition until it holds, for as long as patience allows, every `lookEvery`;
// `meanwhile` runs between two looks (the main loop's pending work, say). False when patience
// ran out.
inline bool eventually(const std::function<bool()>& condition, const std::function<void()>& meanwhile = {},
                       std::chrono::milliseconds lookEvery = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(lookEvery);
  }
  return true;
}

}  // namespace ltv::test
