// How long a log line takes, beside a bare SQLite insert transaction of the same row with the
// same line written to standard error, and reading back a full log beside bare SQLite reading
// the same rows into plain structs. Run it with standard error to a file or /dev/null, on a
// machine without a journal (where one runs, the program's lines go there instead).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "App/Shared/util/AppLogger.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "bench/BareSqlite.hpp"
#include "bench/BenchData.hpp"
#include "platform/foundation/Uuid.hpp"

namespace {

using ltv::bench::BenchData;
using ltv::bench::LogOutput;

void BM_logInfo(benchmark::State& state) {
  BenchData data(LogOutput::AsInTheProgram);
  for (auto _ : state) logInfo("Lyretomevault is now active", "AppDelegate.cpp");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_logInfo)->Iterations(20000);

// A log table of the store's layout in bare SQLite, its statements prepared once.
struct BareLogTable {
  explicit BareLogTable(const BenchData& data) : bare((data.dir() / "bare.sqlite").string()) {
    bare.exec(
        "CREATE TABLE LogEntry (row INTEGER PRIMARY KEY AUTOINCREMENT, pk UNIQUE, i_timestamp, body TEXT NOT NULL, "
        "sum INTEGER)");
    bare.exec("CREATE INDEX LogEntry_timestamp ON LogEntry (i_timestamp)");
    begin = bare.prepare("BEGIN IMMEDIATE");
    insert = bare.prepare("INSERT INTO LogEntry (pk, i_timestamp, body, sum) VALUES (?, ?, ?, ?)");
    commit = bare.prepare("COMMIT");
  }
  // One row: its id a random UUID, as the store's are (a counting id would measure a cheaper
  // append to the primary-key index), and its body made as a plain program would.
  void insertLine(const char* tag, const std::string& message, long long timestamp) {
    char body[512];
    const std::string id = ltv::newUuid();
    const int length =
        std::snprintf(body, sizeof body, R"({"id":"%s","tag":"%s","level":"info","message":"%s","timestamp":%lld})",
                      id.c_str(), tag, message.c_str(), timestamp);
    sqlite3_bind_text(insert, 1, id.data(), 36, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, timestamp);
    sqlite3_bind_text(insert, 3, body, length, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, timestamp);
    BareSqlite::stepDone(insert);
  }

  BareSqlite bare;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
};

// The baseline of BM_logInfo: the line written to standard error as the program writes it where
// no journal runs, and one transaction that inserts the same row. Both run a fixed number of
// lines, so both tables end the same size.
void BM_bareInsertTransaction(benchmark::State& state) {
  BenchData data;
  BareLogTable table(data);
  const std::string message = "Lyretomevault is now active";
  const std::string& subsystem = AppLogger::Defaults::subsystem();
  long long timestamp = 1'700'000'000'000;
  for (auto _ : state) {
    std::fprintf(stderr, "default %s: [AppDelegate.cpp] %s\n", subsystem.c_str(), message.c_str());
    BareSqlite::stepDone(table.begin);
    table.insertLine("AppDelegate.cpp", message, ++timestamp);
    BareSqlite::stepDone(table.commit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bareInsertTransaction)->Iterations(20000);

std::vector<std::string> handlingLines(std::int64_t count) {
  std::vector<std::string> lines;
  for (std::int64_t i = 0; i < count; ++i)
    lines.push_back("syncLocalSessionsWithServer: Handling Title of session-" + std::to_string(i) + " (session-" +
                    std::to_string(i) + ") false");
  return lines;
}

// Lines that come as a batch (one per session of the local sync), stored in one transaction.
void BM_logInfoBatch(benchmark::State& state) {
  BenchData data;
  const auto lines = handlingLines(state.range(0));
  for (auto _ : state) logInfo(lines, "LocalSessionSync.cpp");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_logInfoBatch)->Arg(1000)->Unit(benchmark::kMillisecond);

// The baseline of BM_logInfoBatch: the same rows, one prepared insert each, in one transaction.
void BM_bareInsertBatch(benchmark::State& state) {
  BenchData data;
  BareLogTable table(data);
  const auto lines = handlingLines(state.range(0));
  long long timestamp = 1'700'000'000'000;
  for (auto _ : state) {
    BareSqlite::stepDone(table.begin);
    ++timestamp;
    for (const auto& line : lines) table.insertLine("LocalSessionSync.cpp", line, timestamp);
    BareSqlite::stepDone(table.commit);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_bareInsertBatch)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_getAllLogs(benchmark::State& state) {
  BenchData data;
  data.addLogEntries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto logs = Database::shared().getAllLogs();
    if (logs.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("lines were lost");
    benchmark::DoNotOptimize(logs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_getAllLogs)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A stored line as a program written straight against nlohmann would decode it.
struct PlainLogEntry {
  std::string id, tag, level, message;
  std::int64_t timestamp = 0;
};

// The baseline of BM_getAllLogs: the same rows of the same file in the store's order, each body
// parsed and decoded into a plain struct.
void BM_bareGetAllLogs(benchmark::State& state) {
  BenchData data;
  data.addLogEntries(static_cast<int>(state.range(0)));
  ltv::store::Store::closeIdleConnections();
  BareSqlite bare(data.storeFile().string());
  sqlite3_stmt* all = bare.prepare("SELECT body FROM LogEntry ORDER BY row");
  for (auto _ : state) {
    std::vector<PlainLogEntry> logs;
    while (sqlite3_step(all) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(all, 0));
      const auto body = nlohmann::json::parse(text, text + sqlite3_column_bytes(all, 0));
      logs.push_back({body.at("id").get<std::string>(), body.at("tag").get<std::string>(),
                      body.at("level").get<std::string>(), body.at("message").get<std::string>(),
                      body.at("timestamp").get<std::int64_t>()});
    }
    sqlite3_reset(all);
    if (logs.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("lines were lost");
    benchmark::DoNotOptimize(logs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_bareGetAllLogs)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
