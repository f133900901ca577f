#include "platform/system/ApplicationServices.hpp"

#include <mutex>

namespace ltv::sys {
namespace {

std::mutex mutex;

std::optional<std::string>& identifier() {
  static std::optional<std::string> value =
      std::string(LTV_BUNDLE_IDENTIFIER).empty() ? std::nullopt : std::optional<std::string>(LTV_BUNDLE_IDENTIFIER);
  return value;
}

}  // namespace

std::optional<std::string> bundleIdentifier() {
  std::lock_guard lock(mutex);
  return identifier();
}

void setBundleIdentifier(std::optional<std::string> value) {
  std::lock_guard lock(mutex);
  identifier() = std::move(value);
}

}  // namespace ltv::sys
