/*
 * Makes and recognises the " (n)" names of downloads by splitting a name at its last dot, checks
 * that a relative path stays inside an item's folder, and trims query and fragment from URLs for
 * logging.
 */
#include "App/Shared/util/DownloadPaths.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace {

// "disc.01.mp3" is "disc.01" and ".mp3"; a name without extension (or a dot file) is all stem.
std::pair<std::string_view, std::string_view> stemAndExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot, as in ".hidden", makes the whole name the stem.
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered(std::string_view name, int n) {
  const auto [stem, extension] = stemAndExtension(name);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

}  // namespace

std::vector<std::string> distinctFileNames(const std::vector<std::string>& names) {
  const std::set<std::string> given(names.begin(), names.end());
  std::set<std::string> used;
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string chosen = name;
    // Example: ["a.mp3", "a.mp3", "a (2).mp3"]. The second "a.mp3" tries "a (2).mp3", finds it is
    // another name in the list, and settles on "a (3).mp3". The third name then keeps "a (2).mp3".
    for (int n = 2; used.contains(chosen); ++n) {
      chosen = numbered(name, n);
      if (given.contains(chosen)) chosen = name;  // another file's own name: try the next number
    }
    used.insert(chosen);
    out.push_back(std::move(chosen));
  }
  return out;
}

bool isNumberedCopyOf(std::string_view candidate, std::string_view name) {
  const auto [stem, extension] = stemAndExtension(name);
  // Four characters is the shortest number part, " (2)". For "01 (2).mp3" of "01.mp3" the middle
  // is " (2)", which leaves "2".
  if (!candidate.starts_with(stem) || !candidate.ends_with(extension) ||
      candidate.size() < stem.size() + extension.size() + 4)
    return false;
  std::string_view number = candidate.substr(stem.size(), candidate.size() - stem.size() - extension.size());
  if (!number.starts_with(" (") || !number.ends_with(")")) return false;
  number = number.substr(2, number.size() - 3);
  // A leading zero is refused, as std::to_string never writes one, so "01 (02).mp3" does not
  // count.
  return !number.empty() && number.front() != '0' &&
         std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

bool isInItemFolder(std::string_view itemFolder, std::string_view relativePath) {
  if (!isSafePathComponent(itemFolder) || !relativePath.starts_with(itemFolder)) return false;
  std::string_view rest = relativePath.substr(itemFolder.size());
  // The slash is required so that "item2/x" does not pass as inside "item".
  if (!rest.starts_with('/')) return false;
  rest.remove_prefix(1);
  while (true) {
    const auto slash = rest.find('/');
    if (!isSafePathComponent(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// With no "?" or "#", find_first_of gives npos and the whole URL is kept.
std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }
