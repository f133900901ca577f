#pragma once

// A name from outside (a server's id or file name, a session's identifier) that becomes a file or
// folder name: it must stay one path component, so that it can neither climb out of the folder it
// is put in nor reach past it.

#include <string_view>

namespace ltv::net {

// Not empty, not "." or "..", without "/" or NUL, and short enough for a file system (255 bytes,
// NAME_MAX of the usual ones).
inline bool isSafePathComponent(std::string_view name) {
  constexpr std::size_t kLongestName = 255;
  return !name.empty() && name.size() <= kLongestName && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace ltv::net
