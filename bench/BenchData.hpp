#pragma once

// A fresh data folder per benchmark, configured as launch does; the unified log is silenced so
// the store is what is measured, unless a benchmark measures its write as well.

#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/records/LogEntry.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::bench {

// CPU time of the whole process, every thread: work handed to a queue counts too.
inline double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Reports the process's CPU time per iteration from `startMs` on as the counter "process_cpu_ms".
inline void reportProcessCpu(benchmark::State& state, double startMs) {
  state.counters["process_cpu_ms"] = (processCpuMs() - startMs) / static_cast<double>(state.iterations());
}

enum class LogOutput { Silenced, AsInTheProgram };

class BenchData {
 public:
  explicit BenchData(LogOutput output = LogOutput::Silenced) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ltv-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    sys::setDataDirectory(dir_);
    store::Configuration::setDefaultConfiguration(AppDelegate::makeStoreConfiguration());
    if (output == LogOutput::Silenced) sys::setLogSink([](const sys::LogRecord&) {});
    else sys::setLogSink({});
  }
  ~BenchData() {
    store::Store::closeIdleConnections();
    sys::setLogSink([](const sys::LogRecord&) {});
    std::filesystem::remove_all(dir_);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path storeFile() const { return store::Configuration::defaultConfiguration().fileURL; }

  // Recent entries like those the web application logs (older ones would be cleaned at once),
  // in one transaction.
  void addLogEntries(int count) const {
    const std::int64_t now = dispatch::Clock::current().millisecondsSince1970();
    auto store = store::Store::open();
    store->write([&](store::Transaction& tx) {
      for (int i = 0; i < count; ++i) {
        LogEntry entry;
        entry.tag = "LtvLogger.cpp";
        entry.level = i % 10 == 0 ? "error" : "info";
        entry.message = "line " + std::to_string(i) + ": the player moved to the next chapter of the book";
        entry.timestamp = now - count + i;
        tx.add(entry);
      }
    });
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace ltv::bench
