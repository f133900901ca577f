// How long a stored log line takes, beside a bare SQLite insert transaction of the same row, and
// reading back a full log.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "bench/BareSqlite.hpp"
#include "bench/BenchData.hpp"
#include "platform/foundation/Uuid.hpp"

namespace {

using ltv::bench::BenchData;

void BM_logInfo(benchmark::State& state) {
  BenchData data;
  for (auto _ : state) logInfo("Lyretomevault is now active", "AppDelegate.cpp");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_logInfo)->Iterations(20000);

// The baseline of BM_logInfo: one transaction that inserts the same row into a table of the
// store's layout, its id (a random UUID, as the store's are) and body made as a plain program
// would. A counting id would measure a cheaper append to the primary-key index. Both run a fixed
// number of lines, so both tables end the same size.
void BM_bareInsertTransaction(benchmark::State& state) {
  BenchData data;
  BareSqlite bare((data.dir() / "bare.sqlite").string());
  bare.exec("CREATE TABLE LogEntry (row INTEGER PRIMARY KEY AUTOINCREMENT, pk UNIQUE, i_timestamp, body TEXT NOT NULL)");
  bare.exec("CREATE INDEX LogEntry_timestamp ON LogEntry (i_timestamp)");
  auto* begin = bare.prepare("BEGIN IMMEDIATE");
  auto* insert = bare.prepare("INSERT INTO LogEntry (pk, i_timestamp, body) VALUES (?, ?, ?)");
  auto* commit = bare.prepare("COMMIT");
  long long n = 0;
  for (auto _ : state) {
    char body[256];
    const long long timestamp = 1'700'000'000'000 + n++;
    std::string id = ltv::newUuid();
    const int length = std::snprintf(body, sizeof body,
                                     R"({"id":"%s","tag":"AppDelegate.cpp","level":"info",)"
                                     R"("message":"Lyretomevault is now active","timestamp":%lld})",
                                     id.c_str(), timestamp);
    BareSqlite::stepDone(begin);
    sqlite3_bind_text(insert, 1, id.data(), 36, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, timestamp);
    sqlite3_bind_text(insert, 3, body, length, SQLITE_TRANSIENT);
    BareSqlite::stepDone(insert);
    BareSqlite::stepDone(commit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bareInsertTransaction)->Iterations(20000);

// Lines that come as a batch (one per session of the local sync), stored in one transaction.
void BM_logInfoBatch(benchmark::State& state) {
  BenchData data;
  std::vector<std::string> lines;
  for (int i = 0; i < state.range(0); ++i)
    lines.push_back("syncLocalSessionsWithServer: Handling Title of session-" + std::to_string(i) + " (session-" +
                    std::to_string(i) + ") false");
  for (auto _ : state) logInfo(lines, "LocalSessionSync.cpp");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_logInfoBatch)->Arg(1000)->Unit(benchmark::kMillisecond);

// The baseline of BM_logInfoBatch: the same rows, bodies made as a plain program would, inserted
// by one prepared statement in one transaction.
void BM_bareInsertBatch(benchmark::State& state) {
  BenchData data;
  BareSqlite bare((data.dir() / "bare.sqlite").string());
  bare.exec("CREATE TABLE LogEntry (row INTEGER PRIMARY KEY AUTOINCREMENT, pk UNIQUE, i_timestamp, body TEXT NOT NULL, sum INTEGER)");
  bare.exec("CREATE INDEX LogEntry_timestamp ON LogEntry (i_timestamp)");
  auto* begin = bare.prepare("BEGIN IMMEDIATE");
  auto* insert = bare.prepare("INSERT INTO LogEntry (pk, i_timestamp, body, sum) VALUES (?, ?, ?, ?)");
  auto* commit = bare.prepare("COMMIT");
  long long timestamp = 1'700'000'000'000;
  for (auto _ : state) {
    BareSqlite::stepDone(begin);
    ++timestamp;
    for (int i = 0; i < state.range(0); ++i) {
      char body[320];
      const std::string id = ltv::newUuid();
      const int length = std::snprintf(body, sizeof body,
                                       R"({"id":"%s","tag":"LocalSessionSync.cpp","level":"info",)"
                                       R"("message":"syncLocalSessionsWithServer: Handling Title of session-%d )"
                                       R"((session-%d) false","timestamp":%lld})",
                                       id.c_str(), i, i, timestamp);
      sqlite3_bind_text(insert, 1, id.data(), 36, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, timestamp);
      sqlite3_bind_text(insert, 3, body, length, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 4, i);
      BareSqlite::stepDone(insert);
    }
    BareSqlite::stepDone(commit);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_bareInsertBatch)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_getAllLogs(benchmark::State& state) {
  BenchData data;
  for (int i = 0; i < state.range(0); ++i) logInfo("line " + std::to_string(i), "Bench.cpp");
  for (auto _ : state) {
    auto logs = Database::shared().getAllLogs();
    benchmark::DoNotOptimize(logs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_getAllLogs)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
