#include "platform/system/FileLocations.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace ltv::sys {
namespace {

std::mutex mutex;
std::optional<std::filesystem::path> chosen;

}  // namespace

std::filesystem::path defaultDataDirectory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "lyretomevault";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local" / "share" / "lyretomevault";
}

void setDataDirectory(std::filesystem::path directory) {
  std::lock_guard lock(mutex);
  chosen = std::filesystem::absolute(directory);
}

std::filesystem::path dataDirectory() {
  std::lock_guard lock(mutex);
  if (!chosen) chosen = defaultDataDirectory();
  return *chosen;
}

std::vector<std::filesystem::path> documentFolders() { return {dataDirectory() / "Documents"}; }

}  // namespace ltv::sys
