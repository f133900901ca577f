/*
 * Creates a uniquely named directory under the system temp directory and removes it, with its
 * contents, when destroyed.
 */
#include "tests/support/TempDir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace ltv::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ltv-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ltv::test
