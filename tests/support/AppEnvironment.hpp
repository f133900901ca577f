#pragma once

// A fresh data folder for one test: the store's default configuration points into it, as launch
// sets it, and the documents folder lies inside it.

#include <filesystem>

#include "tests/support/TempDir.hpp"

namespace ltv::test {

class AppEnvironment {
 public:
  AppEnvironment();
  ~AppEnvironment();
  const std::filesystem::path& dataDirectory() const { return dir_.path(); }
  std::filesystem::path documents() const { return dir_.path() / "Documents"; }

 private:
  TempDir dir_;
};

}  // namespace ltv::test
