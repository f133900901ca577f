/*
 * Checks that logInfo and logError write each line to the unified log, captured by LogCapture, as
 * "[tag] message", and also store an entry in the database holding the tag, the bare message, the
 * level name and an id. The tag is the last component of the given path, or the caller's own file
 * name when no path is given. The tests also cover the stored timestamp, a store that cannot be
 * opened, batches of lines, a batch committed together with a write of the caller's, and an error
 * passed along with its cause.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "App/App/plugins/LtvLogger.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"

namespace {

using ltv::sys::LogLevel;

// Each test gets a fresh AppEnvironment and LogCapture, so records and stored entries from other
// tests never show up.
class LoggingTest : public testing::Test {
 protected:
  ltv::test::AppEnvironment env;
  ltv::test::LogCapture log;
};

// One row of the parameterized test: what is logged and what the unified log and the store must
// show for it.
struct LineCase {
  const char* name;
  const char* path;
  const char* message;
  bool isError;
  const char* tag;
  // The whole text expected in the unified log: the tag in brackets, a space, then the message,
  // even when the message is empty.
  const char* unifiedText;
};

class LogLines : public LoggingTest, public testing::WithParamInterface<LineCase> {};

TEST_P(LogLines, GoToTheUnifiedLogAndTheStore) {
  const auto& c = GetParam();
  if (c.isError) logError(c.message, c.path);
  else logInfo(c.message, c.path);

  auto records = log.records();
  ASSERT_FALSE(records.empty());
  // The last record is read because the environment's setup may already have logged lines of its
  // own.
  const auto& line = records.back();
  EXPECT_EQ(line.text, c.unifiedText);
  EXPECT_EQ(line.category, c.tag);
  // Info lines go to the unified log at the default level, not an info level.
  EXPECT_EQ(line.level, c.isError ? LogLevel::Error : LogLevel::Default);

  auto entries = Database::shared().getAllLogs();
  ASSERT_FALSE(entries.empty());
  const auto& entry = entries.back();
  EXPECT_EQ(entry.tag, c.tag);
  EXPECT_EQ(entry.message, c.message);  // without the bracketed prefix
  EXPECT_EQ(entry.level, c.isError ? "error" : "info");
  // Only the id's length is checked here; the batch test checks that ids are distinct.
  EXPECT_EQ(entry.id.size(), 36u);
}

// The last argument names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(Helpers, LogLines,
                         testing::Values(LineCase{"PathOfSeveralComponents", "/src/App/Shared/util/Database.cpp",
                                                  "opened", false, "Database.cpp", "[Database.cpp] opened"},
                                         LineCase{"LiteralTag", "setServerConn", "failed to update server config", true,
                                                  "setServerConn", "[setServerConn] failed to update server config"},
                                         LineCase{"EmptyMessage", "a/b.cpp", "", false, "b.cpp", "[b.cpp] "},
                                         LineCase{"ErrorLevel", "x/Thing.cpp", "broke", true, "Thing.cpp",
                                                  "[Thing.cpp] broke"}),
                         [](const auto& info) { return std::string(info.param.name); });

// No path is passed, so the tag is this test's own file name.
TEST_F(LoggingTest, TheCallersFileIsTheTag) {
  logInfo("hello");
  auto entries = Database::shared().getAllLogs();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().tag, "LoggingTest.cpp");
}

// The manual clock does not move between the two calls, so both entries get the same millisecond,
// yet their ids must still differ.
TEST_F(LoggingTest, LinesOfOneMillisecondShareTheTimestampNotTheId) {
  auto clock = std::make_shared<ltv::dispatch::ManualClock>();
  ltv::dispatch::Clock::install(clock);
  logInfo("one", "t.cpp");
  logInfo("two", "t.cpp");
  ltv::dispatch::Clock::install(nullptr);
  auto entries = Database::shared().getAllLogs();
  ASSERT_EQ(entries.size(), 2u);
  const auto& a = entries[0];
  const auto& b = entries[1];
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.timestamp, clock->millisecondsSince1970());
  EXPECT_NE(a.id, b.id);
}

TEST_F(LoggingTest, AStoreThatCannotBeOpenedLosesOnlyTheStoredEntryAndSaysWhyOnce) {
  // A folder at the store file's path keeps the store from opening.
  std::filesystem::create_directories(ltv::store::Configuration::defaultConfiguration().fileURL);
  logError("still written", "f.cpp");
  logInfo("written too", "f.cpp");
  std::vector<std::string> texts;
  for (const auto& r : log.records()) texts.push_back(r.text);
  // There are three records, not four: the reason is written once, after the first failed store,
  // and not again for the second.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "[f.cpp] still written");
  EXPECT_NE(texts[1].find("Log entries cannot be stored: a folder stands where the store file belongs"),
            std::string::npos)
      << texts[1];
  EXPECT_EQ(texts[2], "[f.cpp] written too");
  EXPECT_TRUE(Database::shared().getAllLogs().empty());
  // Only the logging helpers absorb the failure; saving through the logger directly throws.
  EXPECT_THROW(LtvLogger().saveLog(LtvLogLevel::info, "t", "m"), std::exception);
}

TEST_F(LoggingTest, ABatchOfLinesIsWrittenAndStoredInItsOrder) {
  logInfo("before", "s.cpp");
  logInfo(std::vector<std::string>{"first", "second", "third"}, "s.cpp");
  std::vector<std::string> texts;
  for (const auto& r : log.records()) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"[s.cpp] before", "[s.cpp] first", "[s.cpp] second", "[s.cpp] third"}));
  std::vector<std::string> stored;
  std::set<std::string> ids;
  for (const auto& entry : Database::shared().getAllLogs()) {
    stored.push_back(entry.tag + " " + entry.level + " " + entry.message);
    ids.insert(entry.id);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"s.cpp info before", "s.cpp info first", "s.cpp info second",
                                              "s.cpp info third"}));
  // All four entries, including the three of one batch, get distinct ids.
  EXPECT_EQ(ids.size(), 4u);
}

// A batch with a write of the caller's: the lines and the write are committed together, or
// neither is; the unified-log lines are written either way, with why the entries were not
// stored, and nothing is thrown.
TEST_F(LoggingTest, ABatchWithAWriteStoresBothOrNeither) {
  struct Case {
    const char* name;
    bool writeThrows;
  };
  for (const Case c : {Case{"the write succeeds", false}, Case{"the write throws", true}}) {
    SCOPED_TRACE(c.name);
    // The logs, the sessions and the capture are emptied so each case starts from nothing.
    Database::shared().removeAllLogs();
    ltv::store::Store::open()->write([](ltv::store::Transaction& tx) { tx.removeAll<PlaybackSession>(); });
    log.clear();
    EXPECT_NO_THROW(logInfo(
        std::vector<std::string>{"first", "second"},
        [&](ltv::store::Transaction& tx) {
          PlaybackSession session;
          session.id = "s1";
          tx.add(session);
          if (c.writeThrows) throw std::runtime_error("the write failed");
        },
        "s.cpp"));
    std::vector<std::string> texts;
    for (const auto& r : log.records()) texts.push_back(r.text);
    std::vector<std::string> expected = {"[s.cpp] first", "[s.cpp] second"};
    // The reason line is tagged with the logger's file and carries the message of the exception
    // the write threw.
    if (c.writeThrows) expected.push_back("[LtvLogger.cpp] Log entries cannot be stored: the write failed");
    EXPECT_EQ(texts, expected);
    std::vector<std::string> stored;
    for (const auto& entry : Database::shared().getAllLogs()) stored.push_back(entry.message);
    const std::vector<std::string> storedLines =
        c.writeThrows ? std::vector<std::string>{} : std::vector<std::string>{"first", "second"};
    EXPECT_EQ(stored, storedLines);
    EXPECT_EQ(Database::shared().getAllPlaybackSessions().size(), c.writeThrows ? 0u : 1u);
  }
}

// The cause's message is written as a line of its own at the error level, with no tag prefix.
TEST_F(LoggingTest, NativeErrorWritesTheGivenErrorAsASecondLine) {
  LtvLogger logger;
  std::runtime_error cause("disk full");
  logger.error("Tag.cpp", "write failed", &cause);
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "[Tag.cpp] write failed");
  EXPECT_EQ(records[1].text, "disk full");
  EXPECT_EQ(records[1].level, LogLevel::Error);
  EXPECT_EQ(Database::shared().getAllLogs().back().level, "error");
}

}  // namespace
