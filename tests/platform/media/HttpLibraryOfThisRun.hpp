#pragma once

// Which libsoup GStreamer's HTTP source used in this process: the player's own choice, libsoup
// 2.4, unless LTV_EXPECT_LIBSOUP names the one a run preloads (it then stays the only one).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace ltv::test {

inline void expectTheHttpLibraryOfThisRun() {
  const char* named = std::getenv("LTV_EXPECT_LIBSOUP");
  const std::string expected = std::string("libsoup-") + (named ? named : "2.4");
  std::ifstream maps("/proc/self/maps");
  const std::string all((std::istreambuf_iterator<char>(maps)), {});
  EXPECT_NE(all.find(expected), std::string::npos) << expected << " is not loaded";
  for (const char* other : {"libsoup-2.4", "libsoup-3.0"})
    if (other != expected) EXPECT_EQ(all.find(other), std::string::npos) << other << " is loaded too";
}

}  // namespace ltv::test
