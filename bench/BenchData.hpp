#pragma once

// A fresh data folder per benchmark with the store configured as launch does; the unified log is
// silenced so the store is what is measured.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "App/App/AppDelegate.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/FileLocations.hpp"
#include "platform/system/UnifiedLog.hpp"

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
  const std::filesystem::path& folder() const { return dir_; }
  std::filesystem::path storeFile() const { return ltv::store::Configuration::defaultConfiguration().fileURL; }

 private:
  std::filesystem::path dir_;
};
