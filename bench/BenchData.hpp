#pragma once

// A fresh data folder per benchmark, configured as launch does; the unified log is silenced so
// the store is what is measured.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/records/LogEntry.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::bench {

class BenchData {
 public:
  BenchData() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ltv-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    sys::setDataDirectory(dir_);
    store::Configuration::setDefaultConfiguration(AppDelegate::makeStoreConfiguration());
    sys::setLogSink([](const sys::LogRecord&) {});
  }
  ~BenchData() {
    store::Store::closeThreadConnections();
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
