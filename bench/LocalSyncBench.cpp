// The local sync at scale: uploading 10 / 100 / 1,000 stored playback sessions to the fake media
// server (ApiClient.syncLocalSessionsWithServer, first sync), beside its floor: a program that
// reads the same rows with the sqlite3 C API, posts their bodies once with libcurl and deletes
// them in one transaction. Read each row as a ratio to the floor of the same size; the floor with
// log lines also stores the log lines that the sync stores, which is the same work. Both floors
// open SQLite with the store's settings (WAL, normal synchronisation): a floor that waits for the
// disk at every commit measures the disk.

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
#include "platform/foundation/Uuid.hpp"
#include "tests/App/database/MainLoopThread.hpp"
#include "tests/App/database/StoreSeeds.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace {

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

// One sync done in bare SQLite and libcurl. With log lines, it also stores the lines the sync must
// store, one per session and three more, in the transaction of the delete. Kept out of line, so
// that a profile can single it out.
[[gnu::noinline]] void syncByHand(const std::string& file, const std::string& url, bool storesLogLines) {
  BareSqlite bare(file);
  sqlite3* db = bare.db();
  sqlite3_stmt* read = bare.prepare(
      "SELECT body, pk, json_extract(body, '$.displayTitle'), json_extract(body, '$.isActiveSession') "
      "FROM PlaybackSession");
  std::string payload = "{\"sessions\":[";
  std::vector<std::string> lines = {"syncLocalSessionsWithServer: Found 0 local media progress for server",
                                    "syncLocalSessionsWithServer: No local progress to sync",
                                    "syncLocalSessionsWithServer: Found N playback sessions for server"};
  bool first = true;
  while (sqlite3_step(read) == SQLITE_ROW) {
    if (!first) payload += ',';
    payload += reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
    first = false;
    if (storesLogLines)
      lines.push_back(std::string("syncLocalSessionsWithServer: Handling ") +
                      reinterpret_cast<const char*>(sqlite3_column_text(read, 2)) + " (" +
                      reinterpret_cast<const char*>(sqlite3_column_text(read, 1)) + ") " +
                      (sqlite3_column_int(read, 3) ? "true" : "false"));
  }
  payload += "]}";
  sqlite3_reset(read);

  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer access-a");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ignoreBody);
  const CURLcode sent = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (sent != CURLE_OK) throw std::runtime_error("the upload failed");

  bare.exec("BEGIN IMMEDIATE");
  if (storesLogLines) {
    sqlite3_stmt* log = bare.prepare(
        "INSERT INTO LogEntry (pk, i_timestamp, body) VALUES (?1, ?2, json_object('id', ?1, "
        "'tag', 'LocalSessionSync.cpp', 'level', 'info', 'message', ?3, 'timestamp', ?2))");
    const auto now = ltv::dispatch::Clock::current().millisecondsSince1970();
    for (const auto& line : lines) {
      const std::string id = ltv::newUuid();
      sqlite3_bind_text(log, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(log, 2, now);
      sqlite3_bind_text(log, 3, line.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(log), db);
      sqlite3_reset(log);
    }
  }
  bare.exec("DELETE FROM PlaybackSession; COMMIT");
}

void localSyncFloor(benchmark::State& state, bool storesLogLines) {
  SyncFixture fixture;
  const std::string url = fixture.server.address() + "/api/session/local-all";
  const std::string file = fixture.data.storeFile().string();
  fixture.warmUp([&] { syncByHand(file, url, storesLogLines); });
  for (auto _ : state) {
    state.PauseTiming();
    fixture.storeSessions(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    syncByHand(file, url, storesLogLines);
  }
}

void BM_localSync_floor(benchmark::State& state) { localSyncFloor(state, false); }
BENCHMARK(BM_localSync_floor)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_localSync_floorWithLogLines(benchmark::State& state) { localSyncFloor(state, true); }
BENCHMARK(BM_localSync_floorWithLogLines)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
