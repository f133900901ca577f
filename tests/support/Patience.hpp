#pragma once

#include <chrono>

namespace ltv::test {

// How long a test waits for what should come at once; only a failing test (or a machine under
// heavy load) waits that long.
constexpr auto patience = std::chrono::seconds(20);

}  // namespace ltv::test
