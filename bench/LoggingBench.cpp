// How long a stored log line takes, and reading back a full log.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdlib.h>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace {

// A fresh data folder per benchmark; the unified log is silenced so the store is what is measured.
class BenchData {
 public:
  BenchData() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ltv-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    ltv::sys::setDataDirectory(dir_);
    ltv::store::Configuration::setDefaultConfiguration(AppDelegate::makeStoreConfiguration());
    ltv::sys::setLogSink([](const ltv::sys::LogRecord&) {});
  }
  ~BenchData() {
    ltv::store::Store::closeThreadConnections();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
};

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
