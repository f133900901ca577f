/*
 * Tests the LtvLogger plug-in as a web client sees it, through a Bridge and a FakeClient. Each
 * test registers the plug-in, connects the client and subscribes to "onLog". call() then sends one
 * JSON message and returns the answer with the same id. The tests cover: info and error storing
 * entries and sending events, getAllLogs and clearLogs, how a store that cannot be opened is
 * reported, entries changed directly in the SQLite file, and lines written through the shared
 * instance.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "App/App/plugins/LtvLogger.hpp"
#include "platform/shell/Bridge.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/FakeClient.hpp"
#include "tests/support/LogCapture.hpp"

namespace {

using ltv::Json;

// The logger plug-in registered with a bridge, and one web application listening for "onLog".
class LoggerPluginTest : public testing::Test {
 protected:
  // The plug-in is registered before the client connects, and the listener is added before any
  // test call, so the client receives events from the first call on.
  LoggerPluginTest() {
    bridge.registerPluginInstance(std::make_unique<LtvLogger>());
    bridge.connect(client);
    call("listen", "addListener", {{"eventName", "onLog"}});
  }
  // Drains the bridge before disconnecting, so queued work ends while the client is still
  // connected.
  ~LoggerPluginTest() override {
    bridge.drain();
    bridge.disconnect(client);
  }

  // Answers are looked up by id, so ids must not repeat within one test.
  Json call(const std::string& id, const std::string& method, Json options = Json::object()) {
    Json message{{"id", id}, {"plugin", "LtvLogger"}, {"method", method}, {"options", options}};
    bridge.receive(client, message.dump());
    return client->answer(id);
  }

  ltv::test::AppEnvironment env;
  ltv::test::LogCapture log;
  ltv::shell::Bridge bridge;
  std::shared_ptr<ltv::test::FakeClient> client = std::make_shared<ltv::test::FakeClient>();
};

TEST_F(LoggerPluginTest, InfoStoresTheLineAndTellsTheListeners) {
  Json answer = call("1", "info", {{"tag", "web"}, {"message", "hello"}});
  EXPECT_EQ(answer, (Json{{"id", "1"}, {"resolved", true}}));

  // waitForMessage returns the first message matching the predicate, or null when none arrives;
  // the ASSERT guards the reads below.
  Json event = client->waitForMessage([](const Json& m) { return m.value("event", "") == "onLog"; });
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["plugin"], "LtvLogger");
  const Json& data = event["data"];
  EXPECT_EQ(data["tag"], "web");
  EXPECT_EQ(data["message"], "hello");
  EXPECT_EQ(data["level"], "info");
  EXPECT_TRUE(data["timestamp"].is_number_integer());
  // Each event carries a 36-character id and an integer timestamp, which are also the stored
  // entry's id and timestamp.
  EXPECT_EQ(data["id"].get<std::string>().size(), 36u);

  Json logs = call("2", "getAllLogs");
  ASSERT_TRUE(logs["resolved"].get<bool>());
  const Json& value = logs["data"]["value"];
  ASSERT_EQ(value.size(), 1u);
  // A stored entry has exactly these keys in this order: id, tag, level, message, timestamp.
  EXPECT_EQ(value[0], (Json{{"id", data["id"]},
                            {"tag", "web"},
                            {"level", "info"},
                            {"message", "hello"},
                            {"timestamp", data["timestamp"]}}));
}

TEST_F(LoggerPluginTest, MissingArgumentsAreEmptyTextsAndErrorIsErrorLevel) {
  // With no options, tag and message are stored as empty text; a non-text message such as 5 is
  // stored as "" too.
  call("1", "info");
  call("2", "error", {{"message", 5}, {"tag", "w"}});
  Json value = call("3", "getAllLogs")["data"]["value"];
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value[0]["tag"], "");
  EXPECT_EQ(value[0]["message"], "");
  EXPECT_EQ(value[1]["level"], "error");
  EXPECT_EQ(value[1]["message"], "");

  auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, ltv::sys::LogLevel::Error);
  // The native log line is "[tag] message" at Error level, so tag "w" with an empty message gives
  // "[w] ".
  EXPECT_EQ(records.back().text, "[w] ");
}

TEST_F(LoggerPluginTest, ClearLogsEmptiesTheList) {
  // getAllLogs answers {"value": [...]}, even when the list is empty.
  EXPECT_EQ(call("0", "getAllLogs")["data"], (Json{{"value", Json::array()}}));
  EXPECT_TRUE(call("1", "clearLogs")["resolved"].get<bool>());  // on an empty store too
  call("2", "info", {{"message", "x"}});
  EXPECT_TRUE(call("3", "clearLogs")["resolved"].get<bool>());
  EXPECT_EQ(call("4", "getAllLogs")["data"], (Json{{"value", Json::array()}}));
}

TEST_F(LoggerPluginTest, AStoreThatCannotBeOpenedIsReportedAndSendsNoEvent) {
  // A directory at the store's file path keeps the store from opening. Logging then fails with
  // code "101" and clearing with code "100", while getAllLogs still resolves with an empty list.
  std::filesystem::create_directories(ltv::store::Configuration::defaultConfiguration().fileURL);
  EXPECT_EQ(call("1", "info", {{"message", "m"}}),
            (Json{{"id", "1"}, {"resolved", false}, {"error", {{"message", "Failed to log m"}, {"code", "101"}}}}));
  EXPECT_EQ(call("2", "error", {{"message", "e"}})["error"], (Json{{"message", "Failed to log e"}, {"code", "101"}}));
  EXPECT_EQ(call("3", "clearLogs")["error"], (Json{{"message", "Failed to clear logs"}, {"code", "100"}}));
  EXPECT_EQ(call("4", "getAllLogs")["data"], (Json{{"value", Json::array()}}));
  // No onLog event goes out for a line that failed to store.
  for (const auto& m : client->messages()) EXPECT_EQ(m.find("onLog"), std::string::npos) << m;
}

// Entries go out as the text they are stored as; one changed behind the store's back is read as
// a record instead, or skipped when it cannot be one, and never breaks the answer.
TEST_F(LoggerPluginTest, EntriesChangedOutsideAreAnsweredAsTheirDictionaryOrSkipped) {
  // Each case changes one column of the middle entry's row directly: body (the stored text) or
  // sum.
  struct Case {
    const char* name;
    const char* assignment;  // to the middle entry's row
    bool answered;
    Json dictionary = nullptr;  // the middle entry's, less its id; none: as it was logged
  };
  const std::vector<Case> cases{
      {"not JSON", "body='damaged'", false},
      {"timestamp not a number", R"(body='{"id":"x","tag":"t","level":"info","message":"m","timestamp":"soon"}')", true,
       Json{{"tag", "t"}, {"level", "info"}, {"message", "m"}, {"timestamp", 0}}},
      {"keys moved, one more, an escape",
       R"(body='{"message":"edited \u0041","extra":1,"timestamp":5,"level":"warn","tag":"t","id":"x"}')", true,
       Json{{"tag", "t"}, {"level", "warn"}, {"message", "edited A"}, {"timestamp", 5}}},
      {"checksum gone", "sum=NULL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;  // answers are found by id: each case has its own
    // Clearing first makes each case start from exactly three entries.
    call(id + " clear", "clearLogs");
    for (const char* message : {"first", "middle", "last"})
      call(id + message, "info", {{"tag", "web"}, {"message", message}});
    const Json logged = call(id + " before", "getAllLogs")["data"]["value"];
    ASSERT_EQ(logged.size(), 3u);

    // Opens the database file directly with SQLite, bypassing the store, and changes the row whose
    // pk is the middle entry's id.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(ltv::store::Configuration::defaultConfiguration().fileURL.c_str(), &raw), SQLITE_OK);
    const std::string sql =
        std::string("UPDATE LogEntry SET ") + c.assignment + " WHERE pk='" + logged[1]["id"].get<std::string>() + "'";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    // The client parses every message whole: one broken entry would fail the answer.
    const Json value = call(id + " after", "getAllLogs")["data"]["value"];
    Json expected = Json::array({logged[0]});
    if (c.answered) {
      Json middle = logged[1];
      if (!c.dictionary.is_null()) {
        // id comes first and the dictionary's keys follow, because the comparison below also
        // checks key order.
        middle = Json{{"id", logged[1]["id"]}};
        middle.update(c.dictionary);
      }
      expected.push_back(middle);
    }
    expected.push_back(logged[2]);
    EXPECT_EQ(value, expected);  // keys in their order too
  }
}

// Lines written through LtvLogger::shared() send no onLog event to this client, which listens on
// the instance registered in the fixture.
TEST_F(LoggerPluginTest, NativeLinesReachOnlyTheSharedInstancesListeners) {
  LtvLogger::shared().info("native.cpp", "from native code");
  call("1", "getAllLogs");  // the call queue is serial: events sent before it have arrived
  for (const auto& m : client->messages()) EXPECT_EQ(m.find("onLog"), std::string::npos);
}

}  // namespace
