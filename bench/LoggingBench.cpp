// How long a stored log line takes, and reading back a full log.

#include <benchmark/benchmark.h>

#include "bench/BenchData.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"

namespace {

using ltv::bench::BenchData;

void BM_logInfo(benchmark::State& state) {
  BenchData data;
  for (auto _ : state) logInfo("Lyretomevault is now active", "AppDelegate.cpp");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_logInfo);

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
