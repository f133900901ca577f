#pragma once

// The secret a WebSocket client must present: made once at launch, never logged.

#include <string>
#include <string_view>

namespace ltv::shell {

// 256 bits from the kernel's random source, as 64 lower-case hex digits.
std::string makeLaunchToken();

// Takes the same time whatever the position of the first differing character.
bool tokensEqual(std::string_view presented, std::string_view expected);

}  // namespace ltv::shell
