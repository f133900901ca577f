#pragma once

// What the application knows about itself and the machine it runs on.

#include <filesystem>
#include <optional>
#include <string>

namespace ltv::sys {

// The bundle identifier set at build time (LTV_BUNDLE_IDENTIFIER); none when it is empty.
std::optional<std::string> bundleIdentifier();
// Tests replace it; none means the bundle has no identifier.
void setBundleIdentifier(std::optional<std::string> identifier);

// The program's version from the build (LTV_CLIENT_VERSION); none when it is empty.
std::optional<std::string> bundleShortVersion();
// Tests replace it; none means the bundle has no version text.
void setBundleShortVersion(std::optional<std::string> version);

// The identifier of this application on this machine: a UUID text derived from the machine id
// and the bundle identifier, so that the machine id itself never leaves the process and other
// applications get other identifiers. None when the machine has no readable id.
std::optional<std::string> vendorIdentifier();
// Tests point it elsewhere; the default is /etc/machine-id.
void setMachineIdFile(std::filesystem::path path);

// The machine field of uname (the hardware model, "x86_64"); none when it is not valid UTF-8.
std::optional<std::string> machineModel();

}  // namespace ltv::sys
