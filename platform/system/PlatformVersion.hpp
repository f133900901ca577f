#pragma once

// The platform version that decides between code paths written for older and newer platforms.
// Default "16.0"; tests set another one to reach the older paths.

#include <string>

namespace ltv::sys {

std::string platformVersion();
void setPlatformVersion(std::string version);

// Dotted versions compared number by number, a missing or unreadable number counting as 0.
bool isPlatformVersionAtLeast(const std::string& required);

}  // namespace ltv::sys
