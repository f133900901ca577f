/*
 * Tests how Store::open treats a file whose stored version differs from the configured one. On an
 * older file the configured block runs once, receiving the file's old version and a Migration
 * whose enumerateObjects lets it rewrite each readable body of a type. A failing block leaves the
 * file as it was, and a newer file is refused. The helpers write sample Notes at a chosen version
 * and call Store::closeIdleConnections before each reopening, so the next Store::open meets the
 * file at that version.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include "platform/store/Store.hpp"
#include "tests/platform/store/RawSql.hpp"
#include "tests/platform/store/SampleRecords.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::store::sample {
namespace {

// The fixture owns a temporary directory; every case works on the single store file that file()
// names inside it.
class MigrationTest : public testing::Test {
 protected:
  std::filesystem::path file() const { return dir / "store.sqlite"; }

  // Opens with no migration block at the given version and adds `notes` Notes counted 0 to
  // notes-1; for example, writeAtVersion(3, 2) leaves two notes counted 0 and 1 in a version 3
  // file, with idle connections closed for the next opening.
  void writeAtVersion(std::uint64_t version, int notes) {
    auto store = Store::open({file(), version, nullptr});
    store->write([&](Transaction& tx) {
      for (int i = 0; i < notes; ++i) {
        Note n;
        n.count = i;
        tx.add(n);
      }
    });
    Store::closeIdleConnections();
  }

  test::TempDir dir;
};

TEST_F(MigrationTest, NewFileStartsAtTheCurrentVersionWithoutMigrating) {
  int calls = 0;
  // The file does not exist yet, so it is created at version 20 and neither this opening nor the
  // reopening below calls the block.
  auto store = Store::open({file(), 20, [&](Migration&, std::uint64_t) { ++calls; }});
  EXPECT_EQ(calls, 0);
  Store::closeIdleConnections();
  Store::open({file(), 20, [&](Migration&, std::uint64_t) { ++calls; }});
  EXPECT_EQ(calls, 0);
}

TEST_F(MigrationTest, OlderFileIsMigratedOnFirstOpening) {
  writeAtVersion(3, 2);
  // 99 is a value no call sets, so seeing it afterwards shows the block did not run.
  std::uint64_t seen = 99;
  auto block = [&](Migration& m, std::uint64_t old) {
    seen = old;
    std::int64_t next = 10;
    // Each Note is rewritten with counts from 10 upward, so the counts read back show both that
    // the rewrite was kept and the order of the visits.
    m.enumerateObjects("Note", [&](const Json& oldObject, Json& newObject) {
      EXPECT_TRUE(oldObject.contains("count"));
      newObject["count"] = next++;
      newObject["label"] = "migrated";
    });
    // A type with no rows in the file never calls back; FAIL would mark the test failed if it did.
    m.enumerateObjects("NoSuchType", [](const Json&, Json&) { FAIL(); });
  };
  auto store = Store::open({file(), 5, block});
  EXPECT_EQ(seen, 3u);
  auto notes = store->objects<Note>();
  ASSERT_EQ(notes.size(), 2u);
  // Counts 10 and 11 show the callback visited the notes in the order objects<Note>() lists them.
  EXPECT_EQ(notes[0].count, 10);
  EXPECT_EQ(notes[1].count, 11);
  EXPECT_EQ(notes[1].label, "migrated");

  Store::closeIdleConnections();
  seen = 99;
  Store::open({file(), 5, block});
  EXPECT_EQ(seen, 99u);  // already at version 5
}

TEST_F(MigrationTest, TwoThreadsOpeningAnOlderFileMigrateItOnceAndBothSucceed) {
  // Several rounds, because one run may not bring the two openings into contention.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Removing the file makes each round start again from a fresh version 3 file holding counts 0
    // and 1.
    std::filesystem::remove(file());
    writeAtVersion(3, 2);
    std::atomic<int> runs{0};
    auto block = [&](Migration& m, std::uint64_t) {
      ++runs;
      m.enumerateObjects(
          "Note", [](const Json&, Json& newObject) { newObject["count"] = newObject["count"].get<int>() + 100; });
    };
    // Both threads wait at the latch and then open at nearly the same moment, so they contend for
    // the one migration.
    std::latch start(2);
    std::string failures[2];
    auto open = [&](int which) {
      start.arrive_and_wait();
      try {
        Store::open({file(), 5, block})->objects<Note>();
      } catch (const std::exception& e) {
        // Any exception is kept per thread and checked after the join, so a failure in either
        // opening shows up as a test failure.
        failures[which] = e.what();
      }
      Store::closeIdleConnections();
    };
    std::thread first(open, 0), second(open, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    // Exactly one run: counts 0 and 1 become 100 and 101, where a second run would have given 200
    // and 201.
    EXPECT_EQ(runs, 1);
    auto notes = Store::open({file(), 5, block})->objects<Note>();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].count, 100);
    EXPECT_EQ(notes[1].count, 101);
    Store::closeIdleConnections();
  }
}

TEST_F(MigrationTest, QueriesByIndexAndStoredTextsSeeMigratedValues) {
  {
    auto store = Store::open({file(), 1, nullptr});
    Note n;
    n.group = "old";
    store->write([&](Transaction& tx) { tx.add(n); });
  }
  Store::closeIdleConnections();
  // The migration moves the only Note from group "old" to "new"; the indexed group queries must
  // then see only the new value.
  auto store = Store::open({file(), 2, [](Migration& m, std::uint64_t) {
                              m.enumerateObjects("Note", [](const Json&, Json& n) { n["group"] = "new"; });
                            }});
  EXPECT_TRUE(store->objectsWhere<Note>("group", "old").empty());
  EXPECT_EQ(store->objectsWhere<Note>("group", "new").size(), 1u);
  int texts = 0;
  store->forEachStoredText<Note>([&](const Store::StoredText& text) {
    ++texts;
    EXPECT_TRUE(text.asWritten) << "a migrated body is the store's own";
    EXPECT_EQ(Json::parse(text.body)["group"], "new");
  });
  EXPECT_EQ(texts, 1);
}

TEST_F(MigrationTest, FailedMigrationRollsBackAndFailsTheOpening) {
  writeAtVersion(1, 1);
  // The block changes a count to 77 and then throws, so the opening fails and the count change
  // must not remain.
  auto failing = [](Migration& m, std::uint64_t) {
    m.enumerateObjects("Note", [](const Json&, Json& n) { n["count"] = 77; });
    throw StoreError("step failed");
  };
  EXPECT_THROW(Store::open({file(), 2, failing}), StoreError);
  int calls = 0;
  // The block runs again and is told version 1, showing the failed opening left the file's version
  // unchanged.
  auto store = Store::open({file(), 2, [&](Migration&, std::uint64_t old) {
                              ++calls;
                              EXPECT_EQ(old, 1u);
                            }});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store->objects<Note>().front().count, 0);
}

TEST_F(MigrationTest, UnreadableRowsArePassedByAndKeepTheirBytes) {
  writeAtVersion(1, 3);
  // Row 2 gets a body that is an array, not an object; the migration passes it by without calling
  // back.
  rawSql(file(), "UPDATE Note SET body='[\"damaged\"]' WHERE row=2");
  test::LogCapture log;
  int visited = 0;
  auto store = Store::open({file(), 2, [&](Migration& m, std::uint64_t) {
                              m.enumerateObjects("Note", [&](const Json&, Json& n) {
                                ++visited;
                                n["count"] = 40 + visited;
                              });
                            }});
  // Two visits for three rows: only the readable notes were handed to the block, and they read
  // back as 41 and 42.
  EXPECT_EQ(visited, 2);
  auto notes = store->objects<Note>();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].count, 41);
  EXPECT_EQ(notes[1].count, 42);
  // The damaged row keeps its exact bytes, and a single log record reports it.
  EXPECT_EQ(rawBody(file(), 2), R"(["damaged"])");
  EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(MigrationTest, NewerFileIsRefused) {
  writeAtVersion(21, 1);
  // The file is at version 21 but the opening asks for 20, so Store::open throws instead of
  // opening it.
  EXPECT_THROW(Store::open({file(), 20, nullptr}), StoreError);
}

TEST_F(MigrationTest, OpeningFromInsideTheMigrationFailsAtOnce) {
  writeAtVersion(1, 1);
  bool innerFailed = false;
  Configuration config{file(), 2, nullptr};
  // Opening the same file from inside its own migration must throw StoreError at once, while the
  // outer opening still completes.
  config.migrationBlock = [&](Migration&, std::uint64_t) {
    try {
      Store::open({file(), 2, nullptr});
    } catch (const StoreError&) {
      innerFailed = true;
    }
  };
  Store::open(config);
  EXPECT_TRUE(innerFailed);
}

TEST_F(MigrationTest, NewPropertiesStartWithTheRecordDefaults) {
  // A body written before "flag" existed reads back with the record's default for it.
  {
    auto store = Store::open({file(), 1, nullptr});
    Note n;
    n.flag = false;
    store->write([&](Transaction& tx) { tx.add(n); });
  }
  Store::closeIdleConnections();
  // Erasing "flag" from each body makes the note read back with the record's default true,
  // although it was written as false.
  auto store = Store::open({file(), 2, [](Migration& m, std::uint64_t) {
                              m.enumerateObjects("Note", [](const Json&, Json& n) { n.erase("flag"); });
                            }});
  EXPECT_TRUE(store->objects<Note>().front().flag);
}

}  // namespace
}  // namespace ltv::store::sample
