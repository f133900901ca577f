/*
 * Four threads each draw 1000 ids; every one must match the upper-case version-4 form, with
 * variant digit 8 to B, and none may repeat among all 4000. One mutex guards the shared set.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/foundation/Uuid.hpp"

namespace {

TEST(Uuid, IsAnUpperCaseVersion4UuidAndNeverRepeats) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::string id = ltv::newUuid();
        std::lock_guard lock(mutex);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace
