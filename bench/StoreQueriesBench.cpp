// The access layer's lookups over a store of 1,000 items, each beside the same lookup in bare
// SQLite on the same file: statements prepared once, the same rows read (a download's part rows
// with it), each body parsed with nlohmann and decoded into a plain struct of the record's fields.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdlib.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace {

using ltv::store::Store;
using ltv::store::Transaction;

// Each of the three tables gets this many records, 1,000 in all per table, so each download, local
// item and session has one match per lookup.
constexpr int kItems = 1000;
// Every lookup, in the access layer and in the baseline alike, seeks item 500 (half of kItems), so
// both sides read the same records.
constexpr int kSought = kItems / 2;

// Both the setup and the lookups build part ids through this one function, so they match: item
// 500, part 2 gives the Base64 of "li_500/2.mp3".
std::string partIdOf(int item, int part) {
  return ltv::base64Encode("li_" + std::to_string(item) + "/" + std::to_string(part) + ".mp3");
}

// One data folder for the whole run: 1,000 downloads of three parts, local items and sessions.
class BenchStore {
 public:
  // The function-local static is built on the first call only, so the store is filled once per
  // run; each benchmark calls this before its loop so that the filling is not timed.
  static BenchStore& shared() {
    static BenchStore store;
    return store;
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  // Sets the data directory and silences the log before taking the store configuration, keeps its
  // file for the baseline's read-only connections, then makes that configuration the default,
  // which Store::open uses below.
  BenchStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ltv-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX of the pattern in place and returns the same buffer, which
    // becomes the folder removed in the destructor.
    dir_ = mkdtemp(pattern.data());
    ltv::sys::setDataDirectory(dir_);
    ltv::sys::setLogSink([](const ltv::sys::LogRecord&) {});
    auto config = AppDelegate::makeStoreConfiguration();
    file_ = config.fileURL;
    ltv::store::Configuration::setDefaultConfiguration(config);
    // All 1,000 downloads, local items and sessions go in one write transaction.
    Store::open()->write([](Transaction& tx) {
      for (int i = 0; i < kItems; ++i) {
        const std::string id = "li_" + std::to_string(i);
        DownloadItem download;
        download.id = download.libraryItemId = id;
        download.itemTitle = "Item " + std::to_string(i);
        // Three parts per download; the baseline's check at the end of its loop expects exactly
        // three.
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
  // Runs at program exit, as the instance is static; idle connections are closed before the folder
  // and the store file in it are removed.
  ~BenchStore() {
    Store::closeIdleConnections();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// The baselines' records: the fields of the program's records, decoded as a program written
// straight against nlohmann would. Nested records that this data never holds stay JSON.
namespace plain {

using nlohmann::json;

// For a field that is a std::optional, this overload is the more specialized one and is chosen; an
// absent or null key leaves the optional empty.
template <class T>
void take(const json& body, const char* name, std::optional<T>& into) {
  if (auto found = body.find(name); found != body.end() && !found->is_null()) into = found->get<T>();
}
// An absent or null key keeps the field's default, so a missing "duration" stays 0 and a missing
// "isLocal" stays true.
template <class T>
void take(const json& body, const char* name, T& into) {
  if (auto found = body.find(name); found != body.end() && !found->is_null()) into = found->get<T>();
}

struct AudioTrack {
  std::optional<int> index;
  std::optional<double> startOffset;
  double duration = 0;
  std::optional<std::string> title, contentUrl, mimeType, localFileId;
  std::optional<json> metadata;
  std::optional<int> serverIndex;
};
// Nested tracks in parts and sessions decode through this function, reached by nlohmann's lookup
// of from_json in this namespace.
void from_json(const json& j, AudioTrack& t) {
  take(j, "index", t.index);
  take(j, "startOffset", t.startOffset);
  take(j, "duration", t.duration);
  take(j, "title", t.title);
  take(j, "contentUrl", t.contentUrl);
  take(j, "mimeType", t.mimeType);
  take(j, "metadata", t.metadata);
  take(j, "localFileId", t.localFileId);
  take(j, "serverIndex", t.serverIndex);
}

struct DownloadItemPart {
  std::string id;
  std::optional<std::string> downloadItemId, filename, itemTitle, serverPath, uri, destinationUri;
  double fileSize = 0, progress = 0, bytesDownloaded = 0;
  std::optional<AudioTrack> audioTrack;
  std::optional<json> episode, ebookFile;
  bool completed = false, moved = false, failed = false;
};
// An "audioTrack" key, when present and not null, is decoded through AudioTrack's from_json above;
// "episode" and "ebookFile" stay plain JSON.
void from_json(const json& j, DownloadItemPart& p) {
  take(j, "id", p.id);
  take(j, "downloadItemId", p.downloadItemId);
  take(j, "filename", p.filename);
  take(j, "fileSize", p.fileSize);
  take(j, "itemTitle", p.itemTitle);
  take(j, "serverPath", p.serverPath);
  take(j, "audioTrack", p.audioTrack);
  take(j, "episode", p.episode);
  take(j, "ebookFile", p.ebookFile);
  take(j, "completed", p.completed);
  take(j, "moved", p.moved);
  take(j, "failed", p.failed);
  take(j, "uri", p.uri);
  take(j, "destinationUri", p.destinationUri);
  take(j, "progress", p.progress);
  take(j, "bytesDownloaded", p.bytesDownloaded);
}

struct DownloadItem {
  std::optional<std::string> id, libraryItemId, episodeId, serverConnectionConfigId, serverAddress, serverUserId,
      mediaType, itemTitle;
  std::optional<json> userMediaProgress, media;
  std::vector<DownloadItemPart> downloadItemParts;
};
// The parts are not read here: the stored body lists them as row numbers, and the baseline reads
// each part's row itself and appends it.
void from_json(const json& j, DownloadItem& d) {
  take(j, "id", d.id);
  take(j, "libraryItemId", d.libraryItemId);
  take(j, "episodeId", d.episodeId);
  take(j, "userMediaProgress", d.userMediaProgress);
  take(j, "serverConnectionConfigId", d.serverConnectionConfigId);
  take(j, "serverAddress", d.serverAddress);
  take(j, "serverUserId", d.serverUserId);
  take(j, "mediaType", d.mediaType);
  take(j, "itemTitle", d.itemTitle);
  take(j, "media", d.media);
}

struct LocalLibraryItem {
  std::string id, basePath, mediaType;
  std::optional<std::string> _contentUrl, _coverContentUrl, serverConnectionConfigId, serverAddress, serverUserId,
      libraryItemId;
  bool isInvalid = false, isLocal = true;
  std::optional<json> media;
  std::vector<json> localFiles;
};
// "localFiles" is a vector of raw JSON, decoded no further.
void from_json(const json& j, LocalLibraryItem& l) {
  take(j, "id", l.id);
  take(j, "basePath", l.basePath);
  take(j, "_contentUrl", l._contentUrl);
  take(j, "isInvalid", l.isInvalid);
  take(j, "mediaType", l.mediaType);
  take(j, "media", l.media);
  take(j, "localFiles", l.localFiles);
  take(j, "_coverContentUrl", l._coverContentUrl);
  take(j, "isLocal", l.isLocal);
  take(j, "serverConnectionConfigId", l.serverConnectionConfigId);
  take(j, "serverAddress", l.serverAddress);
  take(j, "serverUserId", l.serverUserId);
  take(j, "libraryItemId", l.libraryItemId);
}

struct PlaybackSession {
  std::string id, mediaType;
  std::optional<std::string> userId, libraryItemId, episodeId, displayTitle, displayAuthor, coverPath,
      serverConnectionConfigId, serverAddress;
  std::optional<json> mediaMetadata, libraryItem, localLibraryItem;
  std::vector<json> chapters;
  double duration = 0, timeListening = 0, currentTime = 0;
  int playMethod = 0;
  std::optional<double> startedAt, updatedAt, serverUpdatedAt;
  std::vector<AudioTrack> audioTracks;
  bool isActiveSession = false;
};
// The session's "audioTracks" array becomes a vector of AudioTrack, each through AudioTrack's
// from_json; "chapters" stays JSON.
void from_json(const json& j, PlaybackSession& s) {
  take(j, "id", s.id);
  take(j, "userId", s.userId);
  take(j, "libraryItemId", s.libraryItemId);
  take(j, "episodeId", s.episodeId);
  take(j, "mediaType", s.mediaType);
  take(j, "mediaMetadata", s.mediaMetadata);
  take(j, "chapters", s.chapters);
  take(j, "displayTitle", s.displayTitle);
  take(j, "displayAuthor", s.displayAuthor);
  take(j, "coverPath", s.coverPath);
  take(j, "duration", s.duration);
  take(j, "playMethod", s.playMethod);
  take(j, "startedAt", s.startedAt);
  take(j, "updatedAt", s.updatedAt);
  take(j, "timeListening", s.timeListening);
  take(j, "audioTracks", s.audioTracks);
  take(j, "currentTime", s.currentTime);
  take(j, "libraryItem", s.libraryItem);
  take(j, "localLibraryItem", s.localLibraryItem);
  take(j, "serverConnectionConfigId", s.serverConnectionConfigId);
  take(j, "serverAddress", s.serverAddress);
  take(j, "isActiveSession", s.isActiveSession);
  take(j, "serverUpdatedAt", s.serverUpdatedAt);
}

}  // namespace plain

// A prepared statement on the baseline's own connection to the store's file.
class BareStatement {
 public:
  // A statement that does not prepare throws with SQLite's message, so a wrong table or column
  // stops the benchmark at setup rather than in its loop.
  BareStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~BareStatement() { sqlite3_finalize(stmt_); }
  BareStatement(const BareStatement&) = delete;
  BareStatement& operator=(const BareStatement&) = delete;

  // The first row's body, parsed; none without a row.
  template <class Bind>
  std::optional<nlohmann::json> body(Bind bind) {
    // The reset lets the one prepared statement be run again on each iteration; the bind callback
    // then sets the parameters for this run.
    sqlite3_reset(stmt_);
    bind(stmt_);
    // Only the first row is read; no row, or an error from the step, gives an empty result.
    if (sqlite3_step(stmt_) != SQLITE_ROW) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0));
    // Column 0 is parsed with its byte length, so the text needs no terminating zero; malformed
    // JSON throws from nlohmann's parse.
    return nlohmann::json::parse(text, text + sqlite3_column_bytes(stmt_, 0));
  }
  std::optional<nlohmann::json> bodyFor(const std::string& key) {
    return body(
        [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC); });
  }
  // For statements without rows, such as BEGIN and COMMIT; the result of the step is not checked.
  void run() {
    sqlite3_reset(stmt_);
    sqlite3_step(stmt_);
  }
  // Binds a row number, as listed in a download's body, as the one parameter.
  std::optional<nlohmann::json> bodyAt(std::int64_t row) {
    return body([&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, row); });
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class BareConnection {
 public:
  // Calling shared() here makes sure the store file exists and is filled before it is opened,
  // read-only.
  BareConnection() {
    if (sqlite3_open_v2(BenchStore::shared().file().c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~BareConnection() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The access layer's own lookup of a download by one of its part ids, with the store filled before
// the timed loop.
void BM_getDownloadItemByPartId(benchmark::State& state) {
  BenchStore::shared();
  const std::string part = partIdOf(kSought, 2);
  for (auto _ : state) benchmark::DoNotOptimize(Database::shared().getDownloadItemByPartId(part));
}
BENCHMARK(BM_getDownloadItemByPartId)->Unit(benchmark::kMicrosecond);

void BM_bareSqlite_downloadItemByPartId(benchmark::State& state) {
  BareConnection db;
  // Through the table of the downloads' part links, as the store finds it; the holder's body
  // lists its parts by row.
  BareStatement holder(
      db.get(),
      "SELECT holder.body FROM DownloadItemPart AS target JOIN DownloadItem__downloadItemParts AS link "
      "ON link.target = target.row JOIN DownloadItem AS holder ON holder.row = link.holder WHERE "
      "target.pk IS ? ORDER BY holder.row LIMIT 1");
  // Reads one part's body by the row number taken from the holder's list.
  BareStatement part(db.get(), "SELECT body FROM DownloadItemPart WHERE row=?");
  // One read transaction, so that the holder and its parts come from one state of the file.
  BareStatement begin(db.get(), "BEGIN"), commit(db.get(), "COMMIT");
  const std::string sought = partIdOf(kSought, 2);
  for (auto _ : state) {
    std::optional<plain::DownloadItem> found;
    // BEGIN and COMMIT wrap the holder's read and its parts' reads in every iteration, so their
    // cost is timed with the lookup.
    begin.run();
    if (auto body = holder.bodyFor(sought)) {
      found = body->get<plain::DownloadItem>();
      // at throws if the body has no "downloadItemParts"; each entry is a row number, and a row
      // that is not found is skipped, which the check below then catches.
      for (const auto& row : body->at("downloadItemParts"))
        if (auto partBody = part.bodyAt(row.get<std::int64_t>()))
          found->downloadItemParts.push_back(partBody->get<plain::DownloadItemPart>());
    }
    commit.run();
    // A lookup that finds no download, or other than three parts, marks the benchmark as failed
    // rather than timing a partial read.
    if (!found || found->downloadItemParts.size() != 3) state.SkipWithError("the download was not read whole");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_bareSqlite_downloadItemByPartId)->Unit(benchmark::kMicrosecond);

void BM_getLocalLibraryItemByServerId(benchmark::State& state) {
  BenchStore::shared();
  const std::string id = "li_" + std::to_string(kSought);
  for (auto _ : state) benchmark::DoNotOptimize(Database::shared().getLocalLibraryItemByServerId(id));
}
BENCHMARK(BM_getLocalLibraryItemByServerId)->Unit(benchmark::kMicrosecond);

void BM_bareSqlite_localLibraryItemByServerId(benchmark::State& state) {
  BareConnection db;
  // With more than one match, the lowest row wins, as with the holder query above.
  BareStatement lookup(db.get(), "SELECT body FROM LocalLibraryItem WHERE i_libraryItemId IS ? ORDER BY row LIMIT 1");
  const std::string id = "li_" + std::to_string(kSought);
  for (auto _ : state) {
    std::optional<plain::LocalLibraryItem> found;
    if (auto body = lookup.bodyFor(id)) found = body->get<plain::LocalLibraryItem>();
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_bareSqlite_localLibraryItemByServerId)->Unit(benchmark::kMicrosecond);

// Looks a session up by its id, "session_500".
void BM_getPlaybackSession(benchmark::State& state) {
  BenchStore::shared();
  const std::string id = "session_" + std::to_string(kSought);
  for (auto _ : state) benchmark::DoNotOptimize(Database::shared().getPlaybackSession(id));
}
BENCHMARK(BM_getPlaybackSession)->Unit(benchmark::kMicrosecond);

void BM_bareSqlite_playbackSession(benchmark::State& state) {
  BareConnection db;
  // IS compares the key as = would here, the bound key never being NULL.
  BareStatement lookup(db.get(), "SELECT body FROM PlaybackSession WHERE pk IS ?");
  const std::string id = "session_" + std::to_string(kSought);
  for (auto _ : state) {
    std::optional<plain::PlaybackSession> found;
    if (auto body = lookup.bodyFor(id)) found = body->get<plain::PlaybackSession>();
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_bareSqlite_playbackSession)->Unit(benchmark::kMicrosecond);

}  // namespace
