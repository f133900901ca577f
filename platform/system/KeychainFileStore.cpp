/*
 * Keeps keychain items as a JSON array in one file in the data folder. Every operation first takes
 * an exclusive flock on a lock file in the same folder, then reads the whole array. A change
 * writes a complete new file, syncs it, renames it over the old file and syncs the folder. Errors
 * throw inside the operation, and failedOnError turns them into a logged failed status.
 */
#include "platform/system/KeychainFileStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/foundation/Base64.hpp"
#include "platform/foundation/FileDescriptor.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/system/ApplicationServices.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace fs = std::filesystem;

namespace ltv::sys {
namespace {

constexpr const char* kLockName = "keychain.lock";
constexpr const char* kNewSuffix = ".new";

// errno is read when this throws, so the call must come right after the system call that failed.
[[noreturn]] void failWithErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Serialises every read-modify-write, between threads and between processes sharing the folder.
class FileLock {
 public:
  // flock is retried when a signal interrupts it; the lock lasts until fd_ closes together with
  // the object.
  explicit FileLock(const fs::path& folder) : fd_(openIn(folder)) {
    if (fd_.get() < 0) failWithErrno("cannot open the keychain lock");
    while (::flock(fd_.get(), LOCK_EX) != 0)
      if (errno != EINTR) failWithErrno("cannot lock the keychain");
  }

 private:
  static int openIn(const fs::path& folder) {
    // The folder is created before the open, so the lock file can be made in it with mode 0600.
    createPrivateDirectories(folder);
    return ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  FileDescriptor fd_;
};

// {"items": [{"service": ..., "account": ..., "secret": base64}, ...]}; none yet is no item.
Json readItems(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a missing file counts as no items; a file that exists but cannot be read throws.
    if (!fs::exists(path)) return Json::array();
    failWithErrno("cannot read the keychain file");
  }
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions gives a discarded value for bad JSON, which is reported below as
  // damage. Because store throws there instead of writing, a damaged file is not replaced by a
  // shorter list.
  Json file = Json::parse(text.str(), nullptr, false);
  if (file.is_discarded() || !file.is_object() || !file.contains("items") || !file["items"].is_array())
    throw std::runtime_error("the keychain file is damaged (" + path.string() + ")");
  return file["items"];
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop carries on from done until every byte is
    // out.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failWithErrno("cannot write the keychain file");
    }
    done += static_cast<std::size_t>(n);
  }
}

void writeItems(const fs::path& path, const Json& items) {
  // The new file sits beside the target, so rename stays within one folder and swaps the whole
  // file in one step.
  const fs::path fresh = path.string() + kNewSuffix;
  const std::string bytes = Json{{"items", items}}.dump();
  {
    FileDescriptor fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) failWithErrno("cannot create the keychain file");
    // A file left by an earlier crash may carry other permissions.
    if (::fchmod(fd.get(), 0600) != 0) failWithErrno("cannot protect the keychain file");
    writeAll(fd.get(), bytes);
    // The data reaches the disk before the rename, so a crash cannot leave a renamed file that is
    // empty or partial.
    if (::fsync(fd.get()) != 0) failWithErrno("cannot write the keychain file");
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) failWithErrno("cannot replace the keychain file");
  FileDescriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The folder sync makes the rename itself durable; if the folder cannot be opened or synced,
  // that is ignored.
  if (folder.get() >= 0) ::fsync(folder.get());
}

bool isItem(const Json& item, const std::string& service, const std::string& account) {
  // Entries that are not objects never match; a missing field compares as an empty text.
  return item.is_object() && item.value("service", "") == service && item.value("account", "") == account;
}

// Runs an operation on the file; one that throws is logged and answers failed.
template <class Operation>
KeychainStatus failedOnError(Operation&& operation) {
  try {
    return operation();
  } catch (const std::exception& e) {
    UnifiedLog(bundleIdentifier().value_or("LTV"), "Keychain")
        .write(LogLevel::Error, std::string("Keychain file store: ") + e.what(), false);
    return KeychainStatus::failed;
  }
}

Json withoutItem(Json items, const std::string& service, const std::string& account) {
  Json kept = Json::array();
  // Every matching entry is dropped, so duplicates in the file disappear as well.
  for (auto& item : items)
    if (!isItem(item, service, account)) kept.push_back(std::move(item));
  return kept;
}

// The file of this moment, locked for the caller.
struct OpenedFile {
  // Members are initialised in order: first the path, then the lock on its folder, which also
  // creates the folder.
  fs::path path = KeychainFileStore::file();
  FileLock lock{path.parent_path()};
};

}  // namespace

fs::path KeychainFileStore::file() { return dataDirectory() / fileName; }

KeychainStatus KeychainFileStore::store(const std::string& service, const std::string& account,
                                        std::string_view secret) {
  return failedOnError([&] {
    OpenedFile opened;
    // Removing the old entry and then appending the new one keeps a single item per service and
    // account, with the newest at the end.
    Json items = withoutItem(readItems(opened.path), service, account);
    items.push_back({{"service", service}, {"account", account}, {"secret", base64Encode(secret)}});
    writeItems(opened.path, items);
    return KeychainStatus::success;
  });
}

KeychainStatus KeychainFileStore::find(const std::string& service, const std::string& account, std::string& secret) {
  return failedOnError([&] {
    OpenedFile opened;
    for (const auto& item : readItems(opened.path)) {
      if (!isItem(item, service, account)) continue;
      auto bytes = base64Decode(item.value("secret", ""));
      // Bad base64 throws, so find answers failed rather than itemNotFound.
      if (!bytes) throw std::runtime_error("the stored secret of " + account + " is damaged");
      secret = std::move(*bytes);
      return KeychainStatus::success;
    }
    return KeychainStatus::itemNotFound;
  });
}

KeychainStatus KeychainFileStore::remove(const std::string& service, const std::string& account) {
  return failedOnError([&] {
    OpenedFile opened;
    Json items = readItems(opened.path);
    Json kept = withoutItem(items, service, account);
    // An unchanged size means no entry matched, so nothing is written.
    if (kept.size() == items.size()) return KeychainStatus::itemNotFound;
    writeItems(opened.path, kept);
    return KeychainStatus::success;
  });
}

}  // namespace ltv::sys
