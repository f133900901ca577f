#pragma once

// The access layer of the object store. Every operation opens the store anew with the default
// configuration on the calling thread; what reads return are values of that store. A store that
// cannot be opened counts as a failed write for the writes and as an empty store for the reads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Shared/records/DeviceSettings.hpp"
#include "App/Shared/records/DownloadItem.hpp"
#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/records/LogEntry.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"

namespace ltv::store {
class Transaction;
}

class Database {
 public:
  // Made on first use. The first use of the logs (a read or a write of entries) removes those
  // older than 48 hours, once per process.
  static Database& shared();

  // Adds a new connection (numbered after the last one when its index is 0), or updates the
  // stored one with the same id (its index stays); either way that index becomes active.
  void setServerConnectionConfig(ServerConnectionConfig& config);
  // The active connection's new access token.
  void updateServerConnectionConfigToken(const std::string& token);
  // The new access token of the connection with that id, whether it is active or not.
  void updateServerConnectionConfigToken(const std::string& id, const std::string& token);
  // Also removes the connection's access token; the active index stays.
  void deleteServerConnectionConfig(const std::string& id);
  std::vector<ServerConnectionConfig> getServerConnectionConfigs();

  void setServerConnectionConfigActiveIndex(std::optional<std::int64_t> index);
  std::optional<std::int64_t> getServerConnectionConfigActiveIndex();

  // Replaces whatever settings are stored.
  void saveDeviceSettings(DeviceSettings& settings);
  // The stored settings, else the defaults (not stored).
  DeviceSettings getDeviceSettings();

  // Detached copies of every stored entry, in listing order; empty when the store cannot be
  // opened.
  std::vector<LogEntry> getAllLogs();
  // Appends the dictionaries of all entries as the text of one JSON array, in listing order:
  // what getAllLogs answers, read without making a record of each entry. A store that cannot be
  // read gives the empty list.
  void appendAllLogsAsJson(std::string& out);
  // Throws the store's error.
  void saveLogEntry(LogEntry& entry);
  // All in one transaction, or none of them, with the caller's write that goes with them (run
  // after the entries are added); throws the store's error or the write's.
  void saveLogEntries(std::vector<LogEntry>& entries,
                      const std::function<void(ltv::store::Transaction&)>& alongside = {});
  // Throws the store's error after logging it.
  void removeAllLogs();
  // Throws when the store cannot be opened; a failed write is ignored.
  void cleanLogs();

  // Reads below print a store that cannot be opened to the console and answer none or nothing.
  // Sessions are written from other threads; every read sees the newest committed state.
  std::optional<PlaybackSession> getPlaybackSession(const std::string& id);
  std::vector<PlaybackSession> getAllPlaybackSessions();
  std::vector<LocalLibraryItem> getLocalLibraryItems();
  std::optional<LocalLibraryItem> getLocalLibraryItem(const std::string& id);
  // The first local item whose server item id is exactly that id.
  std::optional<LocalLibraryItem> getLocalLibraryItemByServerId(const std::string& libraryItemId);
  std::optional<LocalFile> getLocalFile(const std::string& id);
  std::optional<LocalMediaProgress> getLocalMediaProgress(const std::string& id);
  std::vector<LocalMediaProgress> getAllLocalMediaProgress();
  std::optional<DownloadItem> getDownloadItem(const std::string& id);
  // The first download item with a part of that id.
  std::optional<DownloadItem> getDownloadItemByPartId(const std::string& partId);
  // An unknown id changes nothing; failures are ignored.
  void removeLocalMediaProgress(const std::string& id);
  // Add or update by primary key; throw the store's error.
  void saveLocalLibraryItem(LocalLibraryItem& item);
  void saveDownloadItem(DownloadItem& item);

 private:
  Database() = default;
  // Waits while another thread removes the old entries; removes them if none did yet.
  void cleanLogsOnce();
};
