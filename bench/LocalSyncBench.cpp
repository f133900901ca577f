// The local sync at scale: uploading 10 / 100 / 1,000 stored playback sessions to the fake media
// server (ApiClient.syncLocalSessionsWithServer, first sync), beside its floor: a program that
// reads the same rows with the sqlite3 C API, posts their bodies once with libcurl and deletes
// them in one transaction. Read each row as a ratio to the floor of the same size; the floor with
// log lines also stores the log lines that the sync stores, which is the same work: the lines
// known before the upload in a commit before it (a line must not wait for a server that may take
// minutes), the others with the delete. Both floors open SQLite with the store's settings (WAL,
// normal synchronisation): a floor that waits for the disk at every commit measures the disk.
// They keep their connection and statements from one sync to the next, as the store keeps its
// connections open, and send the request as the client does (a new connection for a POST,
// no "Expect: 100-continue").

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "App/Shared/util/ApiClient.hpp"
#include "bench/BareSqlite.hpp"
#include "bench/BenchData.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Memory.hpp"
#include "platform/foundation/Uuid.hpp"
#include "tests/App/database/MainLoopThread.hpp"
#include "tests/App/database/StoreSeeds.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace {

// The allocator as the program sets it at its start, for every row.
[[maybe_unused]] const int allocatorAsInTheProgram = (ltv::keepFreedMemoryForReuse(), 0);

struct SyncFixture {
  ltv::bench::BenchData data;
  ltv::test::FakeMediaServer server;
  ltv::test::MainLoopThread mainLoop;
  SyncFixture() {
    server.answer("POST", "/api/session/local-all", ltv::test::FakeAnswer::json(ltv::Json::object()));
    ltv::test::connectTo(server.address());
  }
  // One untimed sync of one session first: each row measures the sync, not the first use of the
  // libraries it loads on demand.
  template <class Sync>
  void warmUp(Sync sync) const {
    storeSessions(1);
    sync();
  }
  void storeSessions(int count) const {
    ltv::store::Store::open()->write([&](ltv::store::Transaction& tx) {
      for (int i = 0; i < count; ++i) {
        auto session = ltv::test::session("session-" + std::to_string(i), "server-a", false);
        tx.add(session);
      }
    });
  }
};

void BM_localSync_ltv(benchmark::State& state) {
  SyncFixture fixture;
  fixture.warmUp([] { ApiClient::syncLocalSessionsWithServer(true); });
  for (auto _ : state) {
    state.PauseTiming();
    fixture.storeSessions(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    ApiClient::syncLocalSessionsWithServer(true);
  }
  if (ltv::store::Store::open()->objects<PlaybackSession>().size() != 0) state.SkipWithError("sessions were left");
}
BENCHMARK(BM_localSync_ltv)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t ignoreBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The floor's connection with its statements, made once per row.
class HandSync {
 public:
  explicit HandSync(const std::string& file)
      : bare_(file),
        read_(bare_.prepare("SELECT body, pk, json_extract(body, '$.displayTitle'), "
                            "json_extract(body, '$.isActiveSession') FROM PlaybackSession")),
        log_(bare_.prepare("INSERT INTO LogEntry (pk, i_timestamp, body) VALUES (?1, ?2, json_object('id', ?1, "
                           "'tag', 'LocalSessionSync.cpp', 'level', 'info', 'message', ?3, 'timestamp', ?2))")),
        delete_(bare_.prepare("DELETE FROM PlaybackSession")) {}

  // One sync done in bare SQLite and libcurl. With log lines, it also stores the lines the sync
  // must store: three before the upload, one per session with the delete. Kept out of line, so
  // that a profile can single it out.
  [[gnu::noinline]] void run(const std::string& url, bool storesLogLines);

 private:
  void storeLines(const std::vector<std::string>& lines);

  BareSqlite bare_;
  sqlite3_stmt* read_;
  sqlite3_stmt* log_;
  sqlite3_stmt* delete_;
};

void HandSync::storeLines(const std::vector<std::string>& lines) {
  const auto now = ltv::dispatch::Clock::current().millisecondsSince1970();
  for (const auto& line : lines) {
    const std::string id = ltv::newUuid();
    sqlite3_bind_text(log_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(log_, 2, now);
    sqlite3_bind_text(log_, 3, line.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(log_), bare_.db());
    sqlite3_reset(log_);
  }
}

void HandSync::run(const std::string& url, bool storesLogLines) {
  std::string payload = "{\"sessions\":[";
  std::vector<std::string> lines;
  bool first = true;
  std::size_t count = 0;
  while (sqlite3_step(read_) == SQLITE_ROW) {
    ++count;
    if (!first) payload += ',';
    payload += reinterpret_cast<const char*>(sqlite3_column_text(read_, 0));
    first = false;
    if (storesLogLines)
      lines.push_back(std::string("syncLocalSessionsWithServer: Handling ") +
                      reinterpret_cast<const char*>(sqlite3_column_text(read_, 2)) + " (" +
                      reinterpret_cast<const char*>(sqlite3_column_text(read_, 1)) + ") " +
                      (sqlite3_column_int(read_, 3) ? "true" : "false"));
  }
  payload += "]}";
  sqlite3_reset(read_);
  if (storesLogLines) {
    bare_.exec("BEGIN IMMEDIATE");
    storeLines({"syncLocalSessionsWithServer: Found 0 local media progress for server",
                "syncLocalSessionsWithServer: No local progress to sync",
                "syncLocalSessionsWithServer: Found " + std::to_string(count) +
                    " playback sessions for server (first sync: true)"});
    bare_.exec("COMMIT");
  }

  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer access-a");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ignoreBody);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const CURLcode sent = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (sent != CURLE_OK) throw std::runtime_error("the upload failed");

  bare_.exec("BEGIN IMMEDIATE");
  storeLines(lines);
  check(sqlite3_step(delete_), bare_.db());
  sqlite3_reset(delete_);
  bare_.exec("COMMIT");
}

void localSyncFloor(benchmark::State& state, bool storesLogLines) {
  SyncFixture fixture;
  const std::string url = fixture.server.address() + "/api/session/local-all";
  HandSync hand(fixture.data.storeFile().string());
  fixture.warmUp([&] { hand.run(url, storesLogLines); });
  for (auto _ : state) {
    state.PauseTiming();
    fixture.storeSessions(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    hand.run(url, storesLogLines);
  }
}

void BM_localSync_floor(benchmark::State& state) { localSyncFloor(state, false); }
BENCHMARK(BM_localSync_floor)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_localSync_floorWithLogLines(benchmark::State& state) { localSyncFloor(state, true); }
BENCHMARK(BM_localSync_floorWithLogLines)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
