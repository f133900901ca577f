/*
 * Holds the process's platform version string behind a mutex and compares dotted versions with it.
 * setPlatformVersion replaces the string that platformVersion copies out; isPlatformVersionAtLeast
 * reads it once, splits both strings into numbers and compares them place by place.
 */
#include "platform/system/PlatformVersion.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/dispatch/Mutex.hpp"

namespace ltv::sys {
namespace {

dispatch::Mutex mutex;
std::string current LTV_GUARDED_BY(mutex) = "16.0";

// Splits at each dot, so "16.0" gives {16, 0}; an empty or unreadable part gives 0, so "" gives
// {0} and "16." gives {16, 0}.
std::vector<std::int64_t> numbersOf(const std::string& version) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (start <= version.size()) {
    std::size_t end = std::min(version.find('.', start), version.size());
    std::int64_t number = 0;
    std::from_chars(version.data() + start, version.data() + end, number);
    numbers.push_back(number);
    start = end + 1;
  }
  return numbers;
}

}  // namespace

std::string platformVersion() {
  dispatch::Lock lock(mutex);
  return current;
}

void setPlatformVersion(std::string version) {
  dispatch::Lock lock(mutex);
  current = std::move(version);
}

bool isPlatformVersionAtLeast(const std::string& required) {
  const auto have = numbersOf(platformVersion());
  const auto need = numbersOf(required);
  // The shorter list counts as padded with zeros: "16" against "16.0.1" reaches 0 < 1 and answers
  // false, and equal lists fall through to true.
  for (std::size_t i = 0; i < std::max(have.size(), need.size()); ++i) {
    const std::int64_t a = i < have.size() ? have[i] : 0;
    const std::int64_t b = i < need.size() ? need[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

}  // namespace ltv::sys
