/*
 * Exercises the shared Database against a store reached both through Database and directly with
 * store::Store::open, with an AppEnvironment alive for each test. The areas covered are how server
 * connections are numbered and made active, the single active-index record, and where connection
 * tokens live between the stored record's storedToken and the keychain. It also covers damaged
 * rows, device settings, log cleanup, and how reads and writes behave when the keychain or the
 * store fails. Keychain failures come from swapping the installed keychain
 * (FailingKeychainInstalled or UnreadableKeychain) and putting the previous one back. OutputWatch
 * and LogCapture gather console and log output so tests can check what was reported.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <thread>

#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/records/ServerConnectionConfigActiveIndex.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/SecureStorage.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/store/Store.hpp"
#include "platform/system/KeychainFileStore.hpp"
#include "tests/App/util/FailingKeychain.hpp"
#include "tests/App/util/OutputWatch.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using store::Transaction;

ServerConnectionConfig connection(const std::string& name, std::int64_t index = 0, const std::string& token = "") {
  ServerConnectionConfig c;
  c.name = name;
  c.index = index;
  c.address = "https://" + name + ".example";
  c.storedToken = token;
  return c;
}

// Renders each config as name#index, e.g. "c#7", so one vector comparison checks both the order
// and the numbering.
std::vector<std::string> names(const std::vector<ServerConnectionConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs) out.push_back(c.name + "#" + std::to_string(c.index));
  return out;
}

// True only when a captured record's text equals the given text exactly; a prefix or substring
// does not count.
bool logged(LogCapture& log, const std::string& text) {
  for (const auto& r : log.records())
    if (r.text == text) return true;
  return false;
}

class DatabaseTest : public testing::Test {
 protected:
  AppEnvironment env;
  // A reference to the shared instance, so every test in this fixture works through the same
  // Database object.
  Database& db = Database::shared();
  // Opens a store handle that bypasses Database, so tests can see raw record state such as
  // storeRow and storedToken.
  std::shared_ptr<store::Store> open() { return store::Store::open(); }

  // Writes a non-JSON body into the SQLite file behind the default store configuration, outside
  // the store layer, to model corruption. The table name is double-quoted and the key
  // single-quoted into the SQL text. Exactly one row must change, so a wrong key fails here
  // instead of making a later read look clean.
  void damageBody(const std::string& table, const std::string& key) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(store::Configuration::defaultConfiguration().fileURL.c_str(), &raw), SQLITE_OK);
    const std::string sql = "UPDATE \"" + table + "\" SET body='damaged' WHERE pk='" + key + "'";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(raw), 1);
    sqlite3_close(raw);
  }
};

// Index 0 asks for the next number after the highest stored index: a becomes 1 and b becomes 2. c
// keeps its explicit 7, so d becomes 8 rather than 3. Each save also makes the saved connection
// active.
TEST_F(DatabaseTest, NewConnectionsAreNumberedAfterTheLastAndBecomeActive) {
  auto a = connection("a");
  db.setServerConnectionConfig(a);
  // The caller's own object is updated with the index it was given.
  EXPECT_EQ(a.index, 1);
  EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), 1);

  auto b = connection("b");
  db.setServerConnectionConfig(b);
  EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), 2);

  auto c = connection("c", 7);
  db.setServerConnectionConfig(c);
  auto d = connection("d");
  db.setServerConnectionConfig(d);
  EXPECT_EQ(names(db.getServerConnectionConfigs()), (std::vector<std::string>{"a#1", "b#2", "c#7", "d#8"}));
  EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), 8);
}

// Saving a config whose id is already stored replaces its fields and token. It keeps the stored
// index 1 even though the new object carries 0, and it moves the active index from 2 back to 1.
TEST_F(DatabaseTest, KnownIdIsUpdatedKeepsItsIndexAndBecomesActive) {
  auto a = connection("a", 0, "first token");
  db.setServerConnectionConfig(a);
  auto b = connection("b");
  db.setServerConnectionConfig(b);
  ASSERT_EQ(db.getServerConnectionConfigActiveIndex(), 2);

  ServerConnectionConfig changed = connection("renamed", 0, "second token");
  changed.id = a.id;
  changed.version = "2.22.0";
  changed.userId = "u1";
  changed.username = "ann";
  db.setServerConnectionConfig(changed);

  auto stored = db.getServerConnectionConfigs();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, a.id);
  EXPECT_EQ(stored[0].index, 1);
  EXPECT_EQ(stored[0].name, "renamed");
  EXPECT_EQ(stored[0].address, "https://renamed.example");
  EXPECT_EQ(stored[0].version, "2.22.0");
  EXPECT_EQ(stored[0].userId, "u1");
  EXPECT_EQ(stored[0].username, "ann");
  EXPECT_EQ(stored[0].token(), "second token");
  EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), 1);
}

// The active index lives in one ServerConnectionConfigActiveIndex record. Setting nullopt on an
// empty store writes nothing, and setting the same value again leaves the row untouched. A
// different value, or nullopt once a record exists, replaces it so exactly one record remains.
TEST_F(DatabaseTest, ActiveIndexIsReplacedWholeAndOnlyWhenItChanges) {
  auto activeObjects = [&] { return open()->objects<ServerConnectionConfigActiveIndex>(); };

  db.setServerConnectionConfigActiveIndex(std::nullopt);
  EXPECT_TRUE(activeObjects().empty());

  db.setServerConnectionConfigActiveIndex(3);
  // storeRow identifies the written row, so finding the same storeRow after the second set of 3
  // shows nothing was rewritten.
  auto row = activeObjects().at(0).storeRow;
  db.setServerConnectionConfigActiveIndex(3);
  ASSERT_EQ(activeObjects().size(), 1u);
  EXPECT_EQ(activeObjects()[0].storeRow, row) << "the same value writes nothing new";

  db.setServerConnectionConfigActiveIndex(5);
  ASSERT_EQ(activeObjects().size(), 1u);
  EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), 5);

  // Unlike the very first call, clearing now writes a record that holds nullopt instead of leaving
  // none.
  db.setServerConnectionConfigActiveIndex(std::nullopt);
  EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), std::nullopt);
  ASSERT_EQ(activeObjects().size(), 1u) << "the old one is replaced by one holding none";
  EXPECT_EQ(activeObjects()[0].index, std::nullopt);
}

// The config is written straight through the store with a plain storedToken, so reads must fall
// back to that field. Renewing the token through updateServerConnectionConfigToken sends it to
// SecureStorage under the config id and empties storedToken. A new connection's token sits only in
// storedToken until setServerConnectionConfig; after that, the stored record holds none and
// token() still returns it.
TEST_F(DatabaseTest, TokenRuleReadsAnOldStoredTokenUntilANewOneGoesToTheKeychain) {
  OutputWatch watch;
  auto old = connection("old", 1, "token-from-an-old-store");
  open()->write([&](Transaction& tx) { tx.add(old); });  // as written before the keychain held tokens
  db.setServerConnectionConfigActiveIndex(1);

  auto current = Store::serverConfig();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->token(), "token-from-an-old-store");
  // The dictionary form exposes the token under the "token" key too.
  EXPECT_EQ(serverConnectionConfigToDictionary(*current)["token"], "token-from-an-old-store");

  db.updateServerConnectionConfigToken("token-renewed");
  current = Store::serverConfig();
  EXPECT_EQ(current->token(), "token-renewed");
  EXPECT_EQ(current->storedToken, "");
  EXPECT_EQ(SecureStorage().retrieveAccessToken(old.id), "token-renewed");

  auto fresh = connection("fresh", 0, "token-of-a-new-connection");
  EXPECT_EQ(fresh.token(), "token-of-a-new-connection") << "in memory until stored";
  db.setServerConnectionConfig(fresh);
  auto stored = open()->object<ServerConnectionConfig>(fresh.id);
  EXPECT_EQ(stored->storedToken, "");
  EXPECT_EQ(stored->token(), "token-of-a-new-connection");

  // None of the three token strings may show up in the watched output.
  for (const char* secret : {"token-from-an-old-store", "token-renewed", "token-of-a-new-connection"})
    watch.expectNowhere(secret);
}

// A plain storedToken moves into the keychain on the first read that has a working keychain and
// runs outside a write. With a failing keychain the token is still returned but the row keeps it.
// A read inside a write transaction also returns it but moves nothing. The successful read clears
// storedToken both in the object returned and in the stored row.
TEST_F(DatabaseTest, AnOldStoredTokenMovesIntoTheKeychainWhenFirstRead) {
  OutputWatch watch;
  auto old = connection("old", 1, "token-left-in-the-clear");
  open()->write([&](Transaction& tx) { tx.add(old); });
  {
    FailingKeychainInstalled failing;
    EXPECT_EQ(open()->object<ServerConnectionConfig>(old.id)->token(), "token-left-in-the-clear");
  }
  EXPECT_EQ(open()->object<ServerConnectionConfig>(old.id)->storedToken, "token-left-in-the-clear")
      << "a keychain that cannot be read takes nothing";
  open()->write([&](Transaction& tx) {
    EXPECT_EQ(tx.store().object<ServerConnectionConfig>(old.id)->token(), "token-left-in-the-clear");
  });
  EXPECT_EQ(SecureStorage().retrieveAccessToken(old.id), std::nullopt) << "not inside the caller's write";

  auto read = open()->object<ServerConnectionConfig>(old.id);
  EXPECT_EQ(read->token(), "token-left-in-the-clear");
  EXPECT_EQ(read->storedToken, "") << "the copy in hand forgets it too";
  EXPECT_EQ(SecureStorage().retrieveAccessToken(old.id), "token-left-in-the-clear");
  EXPECT_EQ(open()->object<ServerConnectionConfig>(old.id)->storedToken, "");
  EXPECT_EQ(open()->object<ServerConnectionConfig>(old.id)->token(), "token-left-in-the-clear");
  watch.expectNowhere("token-left-in-the-clear");
}

// A keychain whose reads fail and whose writes go through but are followed by a failure, as when
// the store write after a new token fails.
class UnreadableKeychain final : public sys::Keychain {
 public:
  // Hands the token to the inner file store and then throws, so the token really lands while the
  // caller sees the operation fail.
  sys::KeychainStatus store(const std::string& service, const std::string& account, std::string_view secret) override {
    inner.store(service, account, secret);
    throw std::runtime_error("the write after the token failed");
  }
  // Every read fails, so nothing this keychain holds can be read back for restoring.
  sys::KeychainStatus find(const std::string&, const std::string&, std::string&) override {
    return sys::KeychainStatus::failed;
  }
  // Counts removals; the test expects none, because an item that could not be read must not be
  // treated as absent and deleted.
  sys::KeychainStatus remove(const std::string& service, const std::string& account) override {
    ++removals;
    return inner.remove(service, account);
  }
  std::string_view backendName() const override { return "unreadable"; }
  // Keeps the tokens this keychain takes, which the test later expects SecureStorage to find under
  // the config id.
  sys::KeychainFileStore inner;
  int removals = 0;
};

// Both the token update and the rename run into the throwing store call, so the record keeps its
// name "a". Because find always fails, the earlier token cannot be read back and restored, and
// removals stays 0. The keychain is left holding "changed", the last token it took.
TEST_F(DatabaseTest, AFailedWriteRestoresOnlyWhatTheKeychainCouldRead) {
  auto a = connection("a", 0, "the token");
  db.setServerConnectionConfig(a);
  auto unreadable = std::make_shared<UnreadableKeychain>();
  // Saved so it can be reinstalled after the block, before the checks read through SecureStorage.
  auto previous = sys::keychain();
  sys::installKeychain(unreadable);
  {
    OutputWatch watch;
    db.updateServerConnectionConfigToken("renewed");
    ServerConnectionConfig changed = connection("renamed", 0, "changed");
    changed.id = a.id;
    db.setServerConnectionConfig(changed);
  }
  sys::installKeychain(previous);
  EXPECT_EQ(unreadable->removals, 0) << "an item it could not read is not taken for no item";
  EXPECT_EQ(SecureStorage().retrieveAccessToken(a.id), "changed") << "the last token it took stays";
  EXPECT_EQ(open()->object<ServerConnectionConfig>(a.id)->name, "a");
}

// Two connections are given the same explicit index 3. The token update reaches only the first one
// in stored order and leaves the second one's token alone.
TEST_F(DatabaseTest, TokenUpdateGoesToTheFirstConnectionWithTheActiveIndex) {
  auto first = connection("first", 3, "first token");
  auto second = connection("second", 3, "second token");
  db.setServerConnectionConfig(first);
  db.setServerConnectionConfig(second);
  ASSERT_EQ(db.getServerConnectionConfigActiveIndex(), 3);
  db.updateServerConnectionConfigToken("renewed");
  auto stored = db.getServerConnectionConfigs();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].token(), "renewed");
  EXPECT_EQ(stored[1].token(), "second token");
}

TEST_F(DatabaseTest, AnUnreadableRowHidesNothingElse) {
  auto a = connection("a", 0, "token");
  db.setServerConnectionConfig(a);
  auto b = connection("b");
  db.setServerConnectionConfig(b);
  for (int i = 0; i < 3; ++i) {
    LogEntry e;
    e.message = "line " + std::to_string(i);
    db.saveLogEntry(e);
  }
  store::Store::closeIdleConnections();
  // Damage from outside: one connection and one log entry whose bodies are not JSON objects.
  damageBody("ServerConnectionConfig", a.id);
  damageBody("LogEntry", db.getAllLogs().at(1).id);

  LogCapture log;
  auto connections = db.getServerConnectionConfigs();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].id, b.id);
  EXPECT_EQ(db.getServerConnectionConfigs()[0].id, b.id) << "the same on every read";
  auto logs = db.getAllLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].message, "line 0");
  EXPECT_EQ(logs[1].message, "line 2");
}

// Active index 9 matches no connection, so the update changes nothing, prints nothing, and a keeps
// "kept".
TEST_F(DatabaseTest, TokenUpdateWithoutAMatchingConnectionChangesNothingSilently) {
  auto a = connection("a", 0, "kept");
  db.setServerConnectionConfig(a);
  db.setServerConnectionConfigActiveIndex(9);
  OutputWatch watch;
  db.updateServerConnectionConfigToken("lost");
  EXPECT_EQ(watch.console(), "");
  EXPECT_EQ(open()->object<ServerConnectionConfig>(a.id)->token(), "kept");
}

// Deleting an unknown id is quiet. Deleting a removes both its record and its keychain token,
// while the active index a set stays at 1 even though no connection carries it any more. Neither
// call prints or logs anything.
TEST_F(DatabaseTest, DeleteRemovesTheConnectionAndItsTokenButNotTheActiveIndex) {
  auto a = connection("a", 0, "secret");
  db.setServerConnectionConfig(a);
  OutputWatch watch;
  db.deleteServerConnectionConfig("no such id");
  db.deleteServerConnectionConfig(a.id);
  EXPECT_TRUE(db.getServerConnectionConfigs().empty());
  EXPECT_EQ(SecureStorage().retrieveAccessToken(a.id), std::nullopt);
  EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), 1);
  EXPECT_EQ(watch.console(), "");
  EXPECT_TRUE(watch.unifiedLog().records().empty());
}

// Before any save, getDeviceSettings returns an unmanaged default (jumpBackwardsTime 10) without
// writing a record. Each save replaces the whole record rather than merging fields. After saving
// first with jumpForwardTime 30 and then second, the single stored record has second's language
// and jumpForwardTime back at its default of 10.
TEST_F(DatabaseTest, DeviceSettingsDefaultUntilSavedThenOnlyTheSavedOne) {
  auto settings = db.getDeviceSettings();
  EXPECT_FALSE(settings.isManaged());
  EXPECT_EQ(settings.jumpBackwardsTime, 10);
  EXPECT_TRUE(open()->objects<DeviceSettings>().empty());

  DeviceSettings first;
  first.jumpForwardTime = 30;
  db.saveDeviceSettings(first);
  DeviceSettings second;
  second.languageCode = "de-de";
  db.saveDeviceSettings(second);
  auto stored = open()->objects<DeviceSettings>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].languageCode, "de-de");
  EXPECT_EQ(stored[0].jumpForwardTime, 10);
  EXPECT_EQ(db.getDeviceSettings().languageCode, "de-de");
}

// A ManualClock fixes now, so the ages are exact. The entry 48 h plus 1 ms old is removed and the
// one exactly 48 h old is kept, so only entries strictly older than 48 hours go. cleanLogs then
// saves its own entry giving the count, which is why that entry appears last.
TEST_F(DatabaseTest, CleanLogsRemovesEntriesOlderThan48Hours) {
  auto clock = std::make_shared<dispatch::ManualClock>();
  dispatch::Clock::install(clock);
  const auto now = clock->millisecondsSince1970();
  auto ago = [&](auto duration) { return now - std::chrono::duration_cast<milliseconds>(duration).count(); };
  auto stamped = [](std::string message, std::int64_t timestamp) {
    LogEntry e;
    e.message = std::move(message);
    e.timestamp = timestamp;
    return e;
  };
  std::vector<LogEntry> entries = {stamped("older by a millisecond", ago(hours(48) + milliseconds(1))),
                                   stamped("at the cut-off", ago(hours(48))), stamped("47 hours", ago(hours(47)))};
  for (auto& e : entries) db.saveLogEntry(e);

  db.cleanLogs();
  std::vector<std::string> left;
  for (const auto& e : db.getAllLogs()) left.push_back(e.message);
  EXPECT_EQ(left,
            (std::vector<std::string>{"at the cut-off", "47 hours", "cleanLogs: Removed 1 logs older than 48 hours"}));

  LogCapture log;
  // A second run finds nothing old enough and so records nothing.
  db.cleanLogs();
  EXPECT_TRUE(log.records().empty()) << "nothing removed, nothing logged";
  // Clears the installed clock so later tests do not run on this one.
  dispatch::Clock::install(nullptr);
}

// Logs returned by getAllLogs are read on another thread after the store's idle connections are
// closed, so the returned values must not depend on the store they came from.
TEST_F(DatabaseTest, LogsReadBackStayReadableAfterTheirStoreIsGone) {
  LogEntry e;
  e.message = "kept";
  db.saveLogEntry(e);
  auto logs = db.getAllLogs();
  store::Store::closeIdleConnections();
  std::string seen;
  std::thread([&] { seen = logs.at(0).message; }).join();
  EXPECT_EQ(seen, "kept");
}

// A keychain that cannot take the token makes the write fail: nothing is stored in the clear.
TEST_F(DatabaseTest, KeychainThatCannotTakeTheTokenFailsTheWrite) {
  // With a keychain that refuses every operation, updating a leaves its stored name as "a" yet
  // still makes index 1 active. A new connection b is not stored but still becomes active as index
  // 2, and b keeps its token in memory. A token update prints an error. Afterwards a's token still
  // reads "old" and storedToken stays empty.
  auto a = connection("a", 0, "old");
  db.setServerConnectionConfig(a);
  db.setServerConnectionConfigActiveIndex(5);

  OutputWatch watch;
  {
    FailingKeychainInstalled failing;
    ServerConnectionConfig changed = connection("renamed", 0, "new");
    changed.id = a.id;
    db.setServerConnectionConfig(changed);
    EXPECT_EQ(open()->objects<ServerConnectionConfig>().at(0).name, "a");
    EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), 1);
    EXPECT_TRUE(logged(watch.unifiedLog(), "[setServerConn] failed to update server config"));

    auto b = connection("b", 0, "never stored");
    db.setServerConnectionConfig(b);
    EXPECT_EQ(open()->objects<ServerConnectionConfig>().size(), 1u);
    EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), 2);
    EXPECT_EQ(b.token(), "never stored") << "the caller keeps its token";
    EXPECT_TRUE(logged(watch.unifiedLog(), "[Database.cpp] failed to save server config"));

    db.setServerConnectionConfigActiveIndex(1);
    db.updateServerConnectionConfigToken("refused");
    EXPECT_NE(watch.console().find("Failed to update server connection config token: "), std::string::npos);
  }
  auto stored = open()->objects<ServerConnectionConfig>().at(0);
  EXPECT_EQ(stored.token(), "old");
  EXPECT_EQ(stored.storedToken, "") << "nothing in the clear";
}

// Points the default store configuration at a directory named blocked, standing where the store
// file would go, so opening the store fails. The shared Database is created before the
// configuration changes.
class UnopenableStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    Database::shared();
    std::filesystem::create_directories(env.dataDirectory() / "blocked");
    store::Configuration::setDefaultConfiguration({env.dataDirectory() / "blocked", 20, nullptr});
  }
  AppEnvironment env;
};

// Each case runs against the unopenable store. It must leave its listed lines in the unified log,
// and it must print to the console or not as printsError says. A new connection logs two failures,
// one for the config and one for the active index. The token update logs nothing but prints, and
// device settings log but print nothing. removeAllLogs and cleanLogs throw StoreError instead;
// only removeAllLogs logs, which gives one record in total.
TEST_F(UnopenableStoreTest, WritesReportTheirFailure) {
  struct Case {
    const char* name;
    std::function<void(Database&)> act;
    std::vector<std::string> errorLines;
    bool printsError;
  };
  const std::vector<Case> cases = {
      {"new connection",
       [](Database& db) {
         auto c = connection("a");
         db.setServerConnectionConfig(c);
       },
       {"[Database.cpp] failed to save server config", "[Database.cpp] failed to save server config active index"},
       true},
      {"active index",
       [](Database& db) { db.setServerConnectionConfigActiveIndex(1); },
       {"[Database.cpp] failed to save server config active index"},
       true},
      {"delete",
       [](Database& db) { db.deleteServerConnectionConfig("x"); },
       {"[Database.cpp] failed to delete server config"},
       true},
      {"device settings",
       [](Database& db) {
         DeviceSettings s;
         db.saveDeviceSettings(s);
       },
       {"[Database.cpp] failed to save device settings"},
       false},
      {"token", [](Database& db) { db.updateServerConnectionConfigToken("t"); }, {}, true},
  };
  for (const auto& c : cases) {
    OutputWatch watch;
    c.act(Database::shared());
    for (const auto& line : c.errorLines) EXPECT_TRUE(logged(watch.unifiedLog(), line)) << c.name << ": " << line;
    EXPECT_EQ(watch.console().empty(), !c.printsError) << c.name;
  }
  OutputWatch watch;
  EXPECT_THROW(Database::shared().removeAllLogs(), store::StoreError);
  EXPECT_THROW(Database::shared().cleanLogs(), store::StoreError);
  EXPECT_EQ(watch.unifiedLog().records().size(), 1u) << "removeAllLogs logs its error";
}

// Reads through Database, Store and getPlayerSettings fall back to empty or default values, such
// as en-us, playback rate 1.0 and no server config, instead of failing. The console says why the
// store could not open.
TEST_F(UnopenableStoreTest, ReadsAnswerAsAnEmptyStore) {
  OutputWatch watch;
  auto& db = Database::shared();
  EXPECT_TRUE(db.getServerConnectionConfigs().empty());
  EXPECT_EQ(db.getServerConnectionConfigActiveIndex(), std::nullopt);
  EXPECT_EQ(db.getDeviceSettings().languageCode, "en-us");
  EXPECT_TRUE(db.getAllLogs().empty());
  EXPECT_FALSE(Store::serverConfig());
  EXPECT_FALSE(Store::isServerVersionAtLeast("1.0"));
  auto player = getPlayerSettings();
  EXPECT_FALSE(player.isManaged());
  EXPECT_FLOAT_EQ(player.playbackRate, 1.0f);
  EXPECT_NE(watch.console().find("a folder stands where the store file belongs"), std::string::npos);
}

}  // namespace
}  // namespace ltv::test
