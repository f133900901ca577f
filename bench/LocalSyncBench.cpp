// The local sync at scale: uploading 10 / 100 / 1,000 stored playback sessions to the fake media
// server (ApiClient.syncLocalSessionsWithServer, first sync), beside its floor: a program that
// reads the same rows with the sqlite3 C API, posts their bodies once with libcurl and deletes
// them in one transaction. Read each row as a ratio to the floor of the same size.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "App/Shared/util/ApiClient.hpp"
#include "bench/BenchData.hpp"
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

void BM_localSync_floor(benchmark::State& state) {
  SyncFixture fixture;
  const std::string url = fixture.server.address() + "/api/session/local-all";
  const std::string file = fixture.data.storeFile().string();
  for (auto _ : state) {
    state.PauseTiming();
    fixture.storeSessions(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
    sqlite3_stmt* read = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT body FROM PlaybackSession", -1, &read, nullptr), db);
    std::string payload = "{\"sessions\":[";
    bool first = true;
    while (sqlite3_step(read) == SQLITE_ROW) {
      if (!first) payload += ',';
      payload += reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
      first = false;
    }
    payload += "]}";
    sqlite3_finalize(read);

    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer access-a");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ignoreBody);
    if (curl_easy_perform(easy) != CURLE_OK) throw std::runtime_error("the upload failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    check(sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM PlaybackSession; COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_localSync_floor)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
