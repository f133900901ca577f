#include "App/Shared/util/Database.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "App/Shared/records/ServerConnectionConfigActiveIndex.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/SecureStorage.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/Console.hpp"

using ltv::store::Store;
using ltv::store::Transaction;
using ltv::sys::printToConsole;

namespace {

constexpr std::int64_t kLogRetentionHours = 48;
constexpr const char* kTokenUpdateFailure = "Failed to update server connection config token: ";

// A write that failed: the error line, then the error itself on the console.
void reportWriteFailure(const char* message, const std::exception& error) {
  logError(message);
  printToConsole(error.what());
}

// Moves the token into the keychain item of the connection that `find` picks in the write, and
// puts the earlier token back when the write fails.
void updateConnectionToken(const std::string& token,
                           const std::function<std::optional<ServerConnectionConfig>(Transaction&)>& find) {
  std::shared_ptr<Store> store;
  try {
    store = Store::open();
  } catch (const std::exception& e) {
    printToConsole(kTokenUpdateFailure + std::string(e.what()));
    return;
  }
  std::optional<AccessTokenBackup> backup;
  try {
    store->write([&](Transaction& tx) {
      auto target = find(tx);
      if (!target) return;
      backup.emplace(target->id);
      target->moveTokenToKeychain(token);
      tx.update(*target);
    });
  } catch (const std::exception& e) {
    if (backup) backup->restore();
    printToConsole(kTokenUpdateFailure + std::string(e.what()));
  }
}

// A read of the default store; a store that cannot be opened or read answers the empty result.
template <class Result, class Read>
Result readStore(Read read) {
  try {
    return read(*Store::open());
  } catch (const std::exception& e) {
    printToConsole(e.what());
    return Result{};
  }
}

template <ltv::store::StoredRecord T>
std::optional<T> objectByPrimaryKey(const std::string& key) {
  return readStore<std::optional<T>>([&](Store& store) { return store.object<T>(key); });
}

template <ltv::store::StoredRecord T>
std::vector<T> allObjects() {
  return readStore<std::vector<T>>([](Store& store) { return store.objects<T>(); });
}

template <ltv::store::StoredRecord T>
void saveObject(T& object) {
  Store::open()->write([&](Transaction& tx) { addOrUpdate(tx, object); });
}

}  // namespace

Database& Database::shared() {
  static Database instance;
  return instance;
}

// Only what uses the logs waits for their cleanup: a first call that reads other records runs
// beside the start's first log line, which does it.
void Database::cleanLogsOnce() {
  static std::atomic<bool> ready{false};
  static std::mutex mutex;
  static std::condition_variable cleaned;
  static std::optional<std::thread::id> cleaner;

  if (ready.load(std::memory_order_acquire)) return;
  // A migration's log lines land here before the store can be opened: the cleanup is left to the
  // first use after it, so it still runs once, and this thread never waits on itself.
  if (Store::isMigratingOnThisThread()) return;
  std::unique_lock lock(mutex);
  if (ready) return;
  // The cleanup logs through the helpers, which come here again on this thread.
  if (cleaner == std::this_thread::get_id()) return;
  if (cleaner) {
    cleaned.wait(lock, [] { return ready.load(); });
    return;
  }
  cleaner = std::this_thread::get_id();
  lock.unlock();
  try {
    cleanLogs();
  } catch (const std::exception& e) {
    printToConsole(e.what());
  }
  lock.lock();
  ready = true;
  cleaned.notify_all();
}

// Connections are looked up and numbered inside the write transaction, whose lock makes what it
// reads current; the keychain takes a new token first and gets its old one back when the write
// fails.
void Database::setServerConnectionConfig(ServerConnectionConfig& config) {
  std::optional<AccessTokenBackup> backup;
  std::optional<ServerConnectionConfig> added;
  bool isUpdate = false;
  std::int64_t activeIndex = config.index;
  try {
    Store::open()->write([&](Transaction& tx) {
      if (auto existing = tx.store().object<ServerConnectionConfig>(config.id)) {
        isUpdate = true;
        activeIndex = existing->index;
        existing->name = config.name;
        existing->address = config.address;
        existing->version = config.version;
        existing->userId = config.userId;
        existing->username = config.username;
        backup.emplace(existing->id);
        existing->moveTokenToKeychain(config.token());
        tx.update(*existing);
        return;
      }
      added = config;
      if (added->index == 0) {
        auto last = tx.store().last<ServerConnectionConfig>();
        added->index = last ? last->index + 1 : 1;
      }
      activeIndex = added->index;
      backup.emplace(added->id);
      added->moveTokenToKeychain(config.token());
      tx.add(*added);
    });
    if (added) config = *added;  // the caller's object keeps its token in memory until the add commits
  } catch (const std::exception& e) {
    if (backup) backup->restore();
    if (isUpdate) {
      logError("failed to update server config", "setServerConn");
      printToConsole(e.what());
    } else {
      reportWriteFailure("failed to save server config", e);
    }
  }
  setServerConnectionConfigActiveIndex(activeIndex);
}

void Database::updateServerConnectionConfigToken(const std::string& token) {
  const auto active = getServerConnectionConfigActiveIndex();
  if (!active) return;
  updateConnectionToken(token, [&](Transaction& tx) -> std::optional<ServerConnectionConfig> {
    auto matching = tx.store().objectsWhere<ServerConnectionConfig>("index", *active);
    if (matching.empty()) return std::nullopt;
    return std::move(matching.front());
  });
}

void Database::updateServerConnectionConfigToken(const std::string& id, const std::string& token) {
  updateConnectionToken(token, [&](Transaction& tx) { return tx.store().object<ServerConnectionConfig>(id); });
}

void Database::deleteServerConnectionConfig(const std::string& id) {
  try {
    auto store = Store::open();
    auto existing = store->object<ServerConnectionConfig>(id);
    store->write([&](Transaction& tx) {
      if (existing) deleteStoredObject(tx, *existing);
    });
  } catch (const std::exception& e) {
    // The connection stays, so its token must stay with it.
    reportWriteFailure("failed to delete server config", e);
    return;
  }
  SecureStorage().removeAccessToken(id);
}

std::vector<ServerConnectionConfig> Database::getServerConnectionConfigs() {
  try {
    return Store::open()->objects<ServerConnectionConfig>();
  } catch (const std::exception& e) {
    printToConsole(e.what());
    return {};
  }
}

void Database::setServerConnectionConfigActiveIndex(std::optional<std::int64_t> index) {
  try {
    auto store = Store::open();
    store->write([&](Transaction& tx) {
      auto last = tx.store().last<ServerConnectionConfigActiveIndex>();
      if (last && last->index == index) return;
      if (last) tx.remove(*last);
      if (!last && !index) return;
      ServerConnectionConfigActiveIndex active;
      active.index = index;
      tx.add(active);
    });
  } catch (const std::exception& e) {
    reportWriteFailure("failed to save server config active index", e);
  }
}

std::optional<std::int64_t> Database::getServerConnectionConfigActiveIndex() {
  try {
    auto active = Store::open()->first<ServerConnectionConfigActiveIndex>();
    return active ? active->index : std::nullopt;
  } catch (const std::exception& e) {
    printToConsole(e.what());
    return std::nullopt;
  }
}

void Database::saveDeviceSettings(DeviceSettings& settings) {
  try {
    auto store = Store::open();
    DeviceSettings saved = settings;
    store->write([&](Transaction& tx) {
      tx.removeAll<DeviceSettings>();
      tx.add(saved);
    });
    settings = saved;
  } catch (const std::exception&) {
    logError("failed to save device settings");
  }
}

DeviceSettings Database::getDeviceSettings() {
  try {
    if (auto stored = Store::open()->first<DeviceSettings>()) return *stored;
  } catch (const std::exception& e) {
    printToConsole(e.what());
  }
  return DeviceSettings{};
}

std::vector<LogEntry> Database::getAllLogs() {
  cleanLogsOnce();
  try {
    return detached(Store::open()->objects<LogEntry>());
  } catch (const std::exception& e) {
    printToConsole(e.what());
    return {};
  }
}

void Database::appendAllLogsAsJson(std::string& out) {
  cleanLogsOnce();
  out += '[';
  const std::size_t start = out.size();
  auto append = [&](std::string_view dictionary) {
    if (out.size() > start) out += ',';
    out += dictionary;
  };
  try {
    auto store = Store::open();
    store->forEachStoredText<LogEntry>([&](const Store::StoredText& text) {
      // An entry's body is its dictionary: the same five keys, in the same order.
      if (text.asWritten) return append(text.body);
      // Other text goes the way of a record; a row that cannot be one is skipped, not the log.
      try {
        if (auto entry = store->objectAtRow<LogEntry>(text.row))
          append(toDictionary(*entry).dump(-1, ' ', false, ltv::Json::error_handler_t::replace));
      } catch (const ltv::store::DecodeError& e) {
        printToConsole(e.what());
      }
    });
  } catch (const ltv::store::StoreError& e) {
    printToConsole(e.what());
    out.resize(start);
  }
  out += ']';
}

void Database::saveLogEntry(LogEntry& entry) {
  cleanLogsOnce();
  auto store = Store::open();
  store->write([&](Transaction& tx) { tx.add(entry); });
}

void Database::saveLogEntries(std::vector<LogEntry>& entries, const std::function<void(Transaction&)>& alongside) {
  if (entries.empty() && !alongside) return;
  cleanLogsOnce();
  auto store = Store::open();
  store->write([&](Transaction& tx) {
    tx.addAll(entries);
    if (alongside) alongside(tx);
  });
}

void Database::removeAllLogs() {
  cleanLogsOnce();
  try {
    auto store = Store::open();
    store->write([](Transaction& tx) { tx.removeAll<LogEntry>(); });
  } catch (const std::exception& e) {
    logError(e.what());
    throw;
  }
}

void Database::cleanLogs() {
  auto store = Store::open();
  const std::int64_t cutoff =
      ltv::dispatch::Clock::current().millisecondsSince1970() - kLogRetentionHours * 3600 * 1000;
  std::size_t removed = 0;
  try {
    store->write([&](Transaction& tx) { removed = tx.removeBelow<LogEntry>("timestamp", cutoff); });
  } catch (const std::exception&) {
    removed = 0;  // a failed cleanup only leaves old entries behind
  }
  if (removed > 0)
    logInfo("cleanLogs: Removed " + std::to_string(removed) + " logs older than " + std::to_string(kLogRetentionHours) +
            " hours");
}

std::optional<PlaybackSession> Database::getPlaybackSession(const std::string& id) {
  return readStore<std::optional<PlaybackSession>>([&](Store& store) {
    store.refresh();
    return store.object<PlaybackSession>(id);
  });
}

std::vector<PlaybackSession> Database::getAllPlaybackSessions() { return allObjects<PlaybackSession>(); }

std::vector<LocalLibraryItem> Database::getLocalLibraryItems() { return allObjects<LocalLibraryItem>(); }

std::optional<LocalLibraryItem> Database::getLocalLibraryItem(const std::string& id) {
  return objectByPrimaryKey<LocalLibraryItem>(id);
}

std::optional<LocalLibraryItem> Database::getLocalLibraryItemByServerId(const std::string& libraryItemId) {
  return readStore<std::optional<LocalLibraryItem>>(
      [&](Store& store) { return store.firstWhere<LocalLibraryItem>("libraryItemId", libraryItemId); });
}

std::optional<LocalFile> Database::getLocalFile(const std::string& id) { return objectByPrimaryKey<LocalFile>(id); }

std::optional<LocalMediaProgress> Database::getLocalMediaProgress(const std::string& id) {
  return objectByPrimaryKey<LocalMediaProgress>(id);
}

std::vector<LocalMediaProgress> Database::getAllLocalMediaProgress() { return allObjects<LocalMediaProgress>(); }

std::optional<DownloadItem> Database::getDownloadItem(const std::string& id) {
  return objectByPrimaryKey<DownloadItem>(id);
}

std::optional<DownloadItem> Database::getDownloadItemByPartId(const std::string& partId) {
  return readStore<std::optional<DownloadItem>>(
      [&](Store& store) { return store.firstLinking<DownloadItem, DownloadItemPart>("downloadItemParts", partId); });
}

void Database::removeLocalMediaProgress(const std::string& id) {
  try {
    auto store = Store::open();
    store->write([&](Transaction& tx) {
      if (auto existing = tx.store().object<LocalMediaProgress>(id)) tx.remove(*existing);
    });
  } catch (const std::exception&) {
    // nothing to report: the record stays, as with an unknown id
  }
}

void Database::saveLocalLibraryItem(LocalLibraryItem& item) { saveObject(item); }

void Database::saveDownloadItem(DownloadItem& item) { saveObject(item); }
