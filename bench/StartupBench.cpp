// What a start costs the store: a new connection and the access layer's cleanup of old log
// entries, with an empty log and with a large one, beside a bare SQLite program that opens the
// same file and runs the same deletion.

#include <benchmark/benchmark.h>

#include "App/Shared/records/LogEntry.hpp"
#include "App/Shared/util/Database.hpp"
#include "bench/BareSqlite.hpp"
#include "bench/BenchData.hpp"
#include "platform/dispatch/Clock.hpp"

namespace {

using ltv::bench::BenchData;

using ltv::store::Store;

constexpr std::int64_t kRetentionMs = 48LL * 3600 * 1000;

// Recent entries: a start finds nothing to remove, as on most days. One old entry more makes the
// table even for an empty log, and goes with the first cleanup.
void fillLog(int entries) {
  const auto now = ltv::dispatch::Clock::current().millisecondsSince1970();
  Store::open()->write([&](ltv::store::Transaction& tx) {
    LogEntry old;
    tx.add(old);
    for (int i = 0; i < entries; ++i) {
      LogEntry e;
      e.tag = "Bench.cpp";
      e.level = "info";
      e.message = "line " + std::to_string(i) + " of a day's work";
      e.timestamp = now - i;
      tx.add(e);
    }
  });
  Database::shared().cleanLogs();
  Store::closeIdleConnections();
}

void BM_startup(benchmark::State& state) {
  BenchData data;
  fillLog(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Store::closeIdleConnections();  // a new process has no connection yet
    Database::shared().cleanLogs();
  }
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_startup)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_bareStartup(benchmark::State& state) {
  BenchData data;
  fillLog(static_cast<int>(state.range(0)));
  const std::string file = data.storeFile().string();
  for (auto _ : state) {
    BareSqlite bare(file);
    auto* version = bare.prepare("PRAGMA user_version");
    BareSqlite::stepDone(version);
    bare.exec("BEGIN IMMEDIATE");
    auto* remove = bare.prepare("DELETE FROM LogEntry WHERE i_timestamp < ?");
    sqlite3_bind_int64(remove, 1, ltv::dispatch::Clock::current().millisecondsSince1970() - kRetentionMs);
    BareSqlite::stepDone(remove);
    bare.exec("COMMIT");
  }
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_bareStartup)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
