#pragma once

// What the application knows about itself.

#include <optional>
#include <string>

namespace ltv::sys {

// The bundle identifier set at build time (LTV_BUNDLE_IDENTIFIER); none when it is empty.
std::optional<std::string> bundleIdentifier();
// Tests replace it; none means the bundle has no identifier.
void setBundleIdentifier(std::optional<std::string> identifier);

}  // namespace ltv::sys
