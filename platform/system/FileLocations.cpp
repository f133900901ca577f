/*
 * Holds the data folder under a mutex, either an explicit choice or the XDG default fixed on first
 * read, and creates private folders from the top down.
 */
#include "platform/system/FileLocations.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/dispatch/Mutex.hpp"

namespace ltv::sys {
namespace {

dispatch::Mutex mutex;
std::optional<std::filesystem::path> chosen LTV_GUARDED_BY(mutex);

}  // namespace

std::filesystem::path defaultDataDirectory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg) / "lyretomevault";
  const char* home = std::getenv("HOME");
  // Without a usable HOME, the fallback is relative to the working folder:
  // "./.local/share/lyretomevault".
  return std::filesystem::path(home && *home ? home : ".") / ".local" / "share" / "lyretomevault";
}

void setDataDirectory(std::filesystem::path directory) {
  dispatch::Lock lock(mutex);
  // The path is made absolute at once, so a later change of the working folder does not move it.
  chosen = std::filesystem::absolute(directory);
}

std::filesystem::path dataDirectory() {
  dispatch::Lock lock(mutex);
  // The default is fixed on the first read, so later changes to the environment have no effect.
  if (!chosen) chosen = defaultDataDirectory();
  return *chosen;
}

void createPrivateDirectories(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return;
  // Parents are created first through recursion, which stops at an empty path or at an existing
  // folder; mkdir then tolerates EEXIST because another thread or process may create the folder in
  // between.
  createPrivateDirectories(folder.parent_path());
  // mkdir applies the mode itself, so the folder is never open to others, not even for a moment.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::filesystem::filesystem_error("cannot create the folder", folder,
                                            std::error_code(errno, std::generic_category()));
}

std::vector<std::filesystem::path> documentFolders() { return {dataDirectory() / "Documents"}; }

}  // namespace ltv::sys
