#include "App/Shared/util/DownloadPaths.hpp"

bool isSafePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool isInItemFolder(std::string_view itemFolder, std::string_view relativePath) {
  if (!isSafePathComponent(itemFolder) || !relativePath.starts_with(itemFolder)) return false;
  std::string_view rest = relativePath.substr(itemFolder.size());
  if (!rest.starts_with('/')) return false;
  rest.remove_prefix(1);
  while (true) {
    const auto slash = rest.find('/');
    if (!isSafePathComponent(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }
