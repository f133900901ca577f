#include <gtest/gtest.h>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/records/LogEntry.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

// The first opening of the process is a migration that does not come from the access layer; its
// log lines make the access layer while the store is being migrated.
TEST(LogCleanupAfterMigration, OldEntriesAreRemovedOnceTheMigrationIsDone) {
  AppEnvironment env;
  const auto file = store::Configuration::defaultConfiguration().fileURL;
  const auto now = dispatch::Clock::current().millisecondsSince1970();
  {
    auto old = store::Store::open({file, 19, nullptr});
    LogEntry stale;
    stale.message = "three days old";
    stale.timestamp = now - 72 * 3600 * 1000;
    old->write([&](store::Transaction& tx) { tx.add(stale); });
  }
  store::Store::closeIdleConnections();

  store::Store::open();  // migrates from version 19
  std::vector<std::string> messages;
  for (const auto& e : Database::shared().getAllLogs()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"cleanLogs: Removed 1 logs older than 48 hours"}));
}

}  // namespace
}  // namespace ltv::test
