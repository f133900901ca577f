// The access layer's lookups over a store of 1,000 items, each beside the same lookup in bare
// SQLite on the same file (a statement prepared once, the row's body read as text).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace {

using ltv::store::Store;
using ltv::store::Transaction;

constexpr int kItems = 1000;
constexpr int kSought = kItems / 2;

std::string partIdOf(int item, int part) {
  return ltv::base64Encode("li_" + std::to_string(item) + "/" + std::to_string(part) + ".mp3");
}

// One data folder for the whole run: 1,000 downloads of three parts, local items and sessions.
class BenchStore {
 public:
  static BenchStore& shared() {
    static BenchStore store;
    return store;
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  BenchStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ltv-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    ltv::sys::setDataDirectory(dir_);
    ltv::sys::setLogSink([](const ltv::sys::LogRecord&) {});
    auto config = AppDelegate::makeStoreConfiguration();
    file_ = config.fileURL;
    ltv::store::Configuration::setDefaultConfiguration(config);
    Store::open()->write([](Transaction& tx) {
      for (int i = 0; i < kItems; ++i) {
        const std::string id = "li_" + std::to_string(i);
        DownloadItem download;
        download.id = download.libraryItemId = id;
        download.itemTitle = "Item " + std::to_string(i);
        for (int p = 0; p < 3; ++p) {
          DownloadItemPart part;
          part.id = partIdOf(i, p);
          part.downloadItemId = id;
          part.filename = std::to_string(p) + ".mp3";
          part.fileSize = 1e6;
          download.downloadItemParts.push_back(part);
        }
        tx.add(download);

        LocalLibraryItem local;
        local.mediaType = "book";
        local.libraryItemId = id;
        local._contentUrl = id;
        tx.add(local);

        PlaybackSession session;
        session.id = "session_" + std::to_string(i);
        session.libraryItemId = id;
        session.mediaType = "book";
        session.displayTitle = download.itemTitle;
        session.duration = 3600;
        AudioTrack track;
        track.duration = 3600;
        track.mimeType = "audio/mpeg";
        session.audioTracks = {track};
        tx.add(session);
      }
    });
  }
  ~BenchStore() {
    Store::closeThreadConnections();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// The baseline: one prepared statement on its own connection to the store's file.
class BareLookup {
 public:
  explicit BareLookup(const char* sql) {
    if (sqlite3_open_v2(BenchStore::shared().file().c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~BareLookup() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  std::string bodyFor(const std::string& key) {
    sqlite3_reset(stmt_);
    sqlite3_bind_text(stmt_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    std::string body;
    if (sqlite3_step(stmt_) == SQLITE_ROW)
      body.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0)), sqlite3_column_bytes(stmt_, 0));
    return body;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

void BM_getDownloadItemByPartId(benchmark::State& state) {
  BenchStore::shared();
  const std::string part = partIdOf(kSought, 2);
  for (auto _ : state) benchmark::DoNotOptimize(Database::shared().getDownloadItemByPartId(part));
}
BENCHMARK(BM_getDownloadItemByPartId)->Unit(benchmark::kMicrosecond);

void BM_bareSqlite_downloadItemByPartId(benchmark::State& state) {
  BenchStore::shared();
  // Through the table of the downloads' part links, as the store finds it.
  BareLookup lookup(
      "SELECT holder.body FROM DownloadItemPart AS target JOIN DownloadItem__downloadItemParts AS link ON "
      "link.target = target.row JOIN DownloadItem AS holder ON holder.row = link.holder WHERE target.pk IS ? "
      "ORDER BY holder.row LIMIT 1");
  const std::string part = partIdOf(kSought, 2);
  for (auto _ : state) benchmark::DoNotOptimize(lookup.bodyFor(part));
}
BENCHMARK(BM_bareSqlite_downloadItemByPartId)->Unit(benchmark::kMicrosecond);

void BM_getLocalLibraryItemByServerId(benchmark::State& state) {
  BenchStore::shared();
  const std::string id = "li_" + std::to_string(kSought);
  for (auto _ : state) benchmark::DoNotOptimize(Database::shared().getLocalLibraryItemByServerId(id));
}
BENCHMARK(BM_getLocalLibraryItemByServerId)->Unit(benchmark::kMicrosecond);

void BM_bareSqlite_localLibraryItemByServerId(benchmark::State& state) {
  BenchStore::shared();
  BareLookup lookup("SELECT body FROM LocalLibraryItem WHERE i_libraryItemId IS ? ORDER BY row LIMIT 1");
  const std::string id = "li_" + std::to_string(kSought);
  for (auto _ : state) benchmark::DoNotOptimize(lookup.bodyFor(id));
}
BENCHMARK(BM_bareSqlite_localLibraryItemByServerId)->Unit(benchmark::kMicrosecond);

void BM_getPlaybackSession(benchmark::State& state) {
  BenchStore::shared();
  const std::string id = "session_" + std::to_string(kSought);
  for (auto _ : state) benchmark::DoNotOptimize(Database::shared().getPlaybackSession(id));
}
BENCHMARK(BM_getPlaybackSession)->Unit(benchmark::kMicrosecond);

void BM_bareSqlite_playbackSession(benchmark::State& state) {
  BenchStore::shared();
  BareLookup lookup("SELECT body FROM PlaybackSession WHERE pk IS ?");
  const std::string id = "session_" + std::to_string(kSought);
  for (auto _ : state) benchmark::DoNotOptimize(lookup.bodyFor(id));
}
BENCHMARK(BM_bareSqlite_playbackSession)->Unit(benchmark::kMicrosecond);

}  // namespace
