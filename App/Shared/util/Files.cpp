#include "App/Shared/util/Files.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "App/Shared/util/Logging.hpp"
#include "platform/system/Console.hpp"
#include "platform/system/FileLocations.hpp"

namespace fs = std::filesystem;

namespace {

// The freedesktop.org common extended attribute that tells backup tools to skip a file or folder;
// anyone can read it with `getfattr -n user.xdg.robots.backup PATH`.
constexpr const char* kBackupAttribute = "user.xdg.robots.backup";
constexpr const char* kExcluded = "false";

struct PathRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Relative paths come from the server and the web application, so one that could reach outside
// the documents folder is refused before anything touches the disk.
fs::path checkedRelativePath(const std::string& relativePath) {
  auto refuse = [&](const char* why) { return PathRefused("the path \"" + relativePath + "\" " + why); };
  if (relativePath.empty()) throw refuse("is empty");
  if (relativePath.find('\0') != std::string::npos) throw refuse("holds a NUL character");
  fs::path path(relativePath);
  if (path.is_absolute()) throw refuse("is absolute");
  for (const auto& part : path)
    if (part == "..") throw refuse("leaves the documents folder");
  return path;
}

// A symbolic link on the way may still lead elsewhere.
void checkInside(const fs::path& documents, const fs::path& url, const std::string& relativePath) {
  const fs::path below = fs::weakly_canonical(url).lexically_relative(fs::weakly_canonical(documents));
  if (below.empty() || below == "." || *below.begin() == "..")
    throw PathRefused("the path \"" + relativePath + "\" leaves the documents folder");
}

void markExcludedFromBackup(const fs::path& url) {
  if (::setxattr(url.c_str(), kBackupAttribute, kExcluded, std::strlen(kExcluded), 0) == 0) return;
  // A file system without extended attributes cannot carry the mark; the folder is still usable.
  if (errno == ENOTSUP) return;
  throw std::system_error(errno, std::generic_category(), "cannot mark " + url.string());
}

// ASCII only, whatever the locale: every other byte is percent-encoded.
bool isUrlPathCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

}  // namespace

fs::path documentsDirectory() {
  auto folders = ltv::sys::documentFolders();
  return folders.empty() ? ltv::sys::dataDirectory() / "Documents" : folders.front();
}

std::optional<fs::path> itemDownloadFolder(const std::string& relativePath) {
  try {
    const fs::path documents = documentsDirectory();
    const fs::path url = documents / checkedRelativePath(relativePath);
    checkInside(documents, url, relativePath);
    if (!fs::exists(fs::symlink_status(url))) ltv::sys::createPrivateDirectories(url);
    markExcludedFromBackup(url);
    return url;
  } catch (const std::exception& e) {
    logError(std::string("Failed to CREATE LI DIRECTORY ") + e.what());
    return std::nullopt;
  }
}

std::string fileUrlText(const fs::path& path) {
  std::string text = fs::absolute(path).string();
  std::error_code ec;
  if (fs::is_directory(path, ec) && !text.ends_with('/')) text += '/';
  std::string url = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (isUrlPathCharacter(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

std::optional<FileAttributes> fileAttributes(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    ltv::sys::printToConsole("FileAttribute error: " + std::generic_category().message(errno) + ": " + path.string());
    return std::nullopt;
  }
  return FileAttributes{static_cast<std::int64_t>(info.st_size), S_ISDIR(info.st_mode)};
}

std::int64_t fileSize(const fs::path& path) {
  auto attributes = fileAttributes(path);
  return attributes ? attributes->size : 0;
}

std::optional<std::string> itemDownloadUrlText(const std::optional<std::string>& relativePath) {
  if (!relativePath) return std::nullopt;
  auto url = itemDownloadFolder(*relativePath);
  if (!url) return std::nullopt;
  return fileUrlText(*url);
}
