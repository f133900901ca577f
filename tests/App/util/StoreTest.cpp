/*
 * Tests two answers that Store gives from the server connection settings held in Database. The
 * first is whether the active server's version is at least a required version, checked against a
 * table of version pairs. The second is which stored connection config counts as the active one.
 * Each fixture holds an AppEnvironment for the whole test, and every test writes its configs into
 * the shared Database or the platform store before it asks Store.
 */
#include <gtest/gtest.h>

#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

// One table row: the server's version string, the required version, and the answer
// isServerVersionAtLeast must give.
struct VersionCase {
  const char* server;
  const char* required;
  bool atLeast;
};

class ServerVersion : public testing::TestWithParam<VersionCase> {
 protected:
  AppEnvironment env;
};

TEST_P(ServerVersion, ComparesNumberByNumber) {
  const auto& c = GetParam();
  ServerConnectionConfig config;
  config.index = 0;
  config.version = c.server;
  // Store reads the version back from the shared Database, so it must be stored before the check
  // on the next line.
  Database::shared().setServerConnectionConfig(config);
  EXPECT_EQ(Store::isServerVersionAtLeast(c.required), c.atLeast)
      << "server \"" << c.server << "\", required \"" << c.required << "\"";
}

// The table shows that parts are compared as numbers ("10.0" meets "9.9"), missing parts count as
// equal ("2.22" meets "2.22.0"), and a suffix after "-" does not stop "2.22.0-beta.1" meeting
// "2.22.0". It also shows that an empty, negative or non-numeric server version never meets the
// requirement, while an empty requirement is met by "2.22.0".
INSTANTIATE_TEST_SUITE_P(Table, ServerVersion,
                         testing::Values(VersionCase{"2.22.0", "2.22.0", true}, VersionCase{"2.21.9", "2.22.0", false},
                                         VersionCase{"2.22", "2.22.0", true}, VersionCase{"3.0", "2.22.0", true},
                                         VersionCase{"2.22.0-beta.1", "2.22.0", true},
                                         VersionCase{"2.22.0-beta", "2.22.1", false}, VersionCase{"10.0", "9.9", true},
                                         VersionCase{"2.17.0", "2.22.0", false}, VersionCase{"2..22", "2.22", true},
                                         VersionCase{"+2.22", "2.22", true}, VersionCase{"-1.0", "0", false},
                                         VersionCase{"", "2.22.0", false}, VersionCase{"", "", false},
                                         VersionCase{"2.22.0", "", true}, VersionCase{"beta", "0.0.1", false}));

class CurrentServerTest : public testing::Test {
 protected:
  AppEnvironment env;
  Database& db = Database::shared();
};

// The config keeps its default index. With no active index set, or with 5, which no connection
// has, there is no current server, and any version check fails. With 1 the config is found, so its
// default index is 1 here.
TEST_F(CurrentServerTest, NoneWithoutAnActiveIndexThatAConnectionCarries) {
  ServerConnectionConfig config;
  config.version = "9.9.9";
  store::Store::open()->write([&](store::Transaction& tx) { tx.add(config); });
  EXPECT_FALSE(Store::serverConfig());
  EXPECT_FALSE(Store::isServerVersionAtLeast("1.0"));

  db.setServerConnectionConfigActiveIndex(5);
  EXPECT_FALSE(Store::serverConfig());
  EXPECT_FALSE(Store::isServerVersionAtLeast("1.0"));

  db.setServerConnectionConfigActiveIndex(1);
  ASSERT_TRUE(Store::serverConfig());
  EXPECT_TRUE(Store::isServerVersionAtLeast("1.0"));
}

// Both configs share index 3, and the one added first is chosen, by listing order.
TEST_F(CurrentServerTest, FirstOfTwoWithTheActiveIndexInListingOrder) {
  ServerConnectionConfig first, second;
  first.index = second.index = 3;
  store::Store::open()->write([&](store::Transaction& tx) {
    tx.add(first);
    tx.add(second);
  });
  db.setServerConnectionConfigActiveIndex(3);
  auto current = Store::serverConfig();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->id, first.id);
  EXPECT_TRUE(current->isManaged());
}

}  // namespace
}  // namespace ltv::test
