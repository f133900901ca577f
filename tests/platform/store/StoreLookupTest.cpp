// Single-query lookups of the store, the values JSON cannot carry, and the tables of a new file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <set>

#include "platform/store/Store.hpp"
#include "tests/platform/store/RawSql.hpp"
#include "tests/platform/store/SampleRecords.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::store::sample {
namespace {

// A setting whose number may be anything a double holds.
struct Reading : StoredObject {
  // Its doubles go through stored entries, so NaN and infinities, which JSON cannot carry, must
  // come back intact.
  std::string id = newUuid();
  double value = 0;
  std::optional<double> extra;
  static const RecordType<Reading>& recordType() {
    static const RecordType<Reading> type{"Reading",
                                          Kind::Stored,
                                          {
                                              field("id", &Reading::id, Coding::Required).primaryKey(),
                                              stored("value", &Reading::value),
                                              stored("extra", &Reading::extra),
                                          }};
    return type;
  }
};

class StoreLookupTest : public testing::Test {
 protected:
  // Version 1, no migration block, and an empty table list.
  std::shared_ptr<Store> open() const { return Store::open({dir / "store.sqlite", 1, nullptr, {}}); }
  test::TempDir dir;
};

TEST_F(StoreLookupTest, FirstLinkingFindsTheHolderOfALinkedKey) {
  auto store = open();
  Note empty, first, second;
  // first holds three attachments, second one, and empty none, so lookups must tell the holders
  // apart.
  first.attachments.resize(3);
  second.attachments.resize(1);
  store->write([&](Transaction& tx) {
    tx.add(empty);
    tx.add(first);
    tx.add(second);
  });
  auto holderOf = [&](const std::string& key) {
    // firstLinking finds a Note whose attachments list holds an Attachment with the given key, or
    // none.
    auto found = store->firstLinking<Note, Attachment>("attachments", key);
    return found ? found->id : std::string("none");
  };
  EXPECT_EQ(holderOf(first.attachments[2].id), first.id);
  EXPECT_EQ(holderOf(first.attachments[0].id), first.id);
  EXPECT_EQ(holderOf(second.attachments[0].id), second.id);
  EXPECT_EQ(holderOf("unknown"), "none");

  // Two holders of one object: the first in listing order; a deleted object has none.
  Note later;
  // later also holds second's attachment, but second, earlier in listing order, stays the answer.
  later.attachments = {second.attachments[0]};
  store->write([&](Transaction& tx) { tx.add(later); });
  EXPECT_EQ(holderOf(second.attachments[0].id), second.id);
  store->write([&](Transaction& tx) { tx.remove(second.attachments[0]); });
  EXPECT_EQ(holderOf(second.attachments[0].id), "none");
}

// A file of an earlier version has holders but no table of their links: lookups read the
// bodies until the first write lays the table out from them; triggers then keep it in step.
TEST_F(StoreLookupTest, TheLinkTableOfAnOlderFileIsBuiltFromItsBodiesAndKeptInStep) {
  const auto path = dir / "store.sqlite";
  Note first, second;
  first.attachments.resize(2);
  second.attachments.resize(1);
  open()->write([&](Transaction& tx) {
    tx.add(first);
    tx.add(second);
  });
  Store::closeIdleConnections();
  // Dropping the link table and its three triggers makes the file look like one from an earlier
  // version.
  rawSql(path,
         "DROP TABLE Note__attachments; DROP TRIGGER Note__attachments_insert;"
         "DROP TRIGGER Note__attachments_update; DROP TRIGGER Note__attachments_delete");

  auto store = open();
  auto holderOf = [&](const std::string& key) {
    auto found = store->firstLinking<Note, Attachment>("attachments", key);
    return found ? found->id : std::string("none");
  };
  // No write has happened yet, so this answer comes from reading the bodies.
  EXPECT_EQ(holderOf(first.attachments[1].id), first.id);

  Note third;
  third.attachments.resize(1);
  store->write([&](Transaction& tx) { tx.add(third); });
  // The first write lays out the table from all bodies: 2 + 1 earlier links plus third's 1 make 4
  // rows.
  EXPECT_EQ(rawNumber(path, "SELECT count(*) FROM Note__attachments"), 4);
  EXPECT_EQ(holderOf(first.attachments[1].id), first.id);
  EXPECT_EQ(holderOf(third.attachments[0].id), third.id);

  // A list written anew drops its old links; a deleted holder takes its links along.
  store->write([&](Transaction& tx) {
    auto stored = tx.store().object<Note>(first.id);
    // first's list is replaced by second's attachment: its two old links go, and that attachment
    // now has first as its earlier holder.
    stored->attachments = {second.attachments[0]};
    tx.update(*stored);
  });
  EXPECT_EQ(holderOf(first.attachments[1].id), "none");
  EXPECT_EQ(holderOf(second.attachments[0].id), first.id);
  store->write([&](Transaction& tx) { tx.remove(*tx.store().object<Note>(first.id)); });
  EXPECT_EQ(holderOf(second.attachments[0].id), second.id);
  // Deleting first took its link along, leaving second's link and third's link.
  EXPECT_EQ(rawNumber(path, "SELECT count(*) FROM Note__attachments"), 2);

  // A body that is not an object, or a list that is not one, links nothing and fails no write.
  rawSql(path, "UPDATE Note SET body='damaged' WHERE pk='" + second.id + "'");
  EXPECT_EQ(holderOf(second.attachments[0].id), "none");
  EXPECT_EQ(rawNumber(path, "SELECT count(*) FROM Note__attachments"), 1);
}

TEST_F(StoreLookupTest, LookupsOfTypesNeverWrittenFindNothing) {
  auto store = open();
  // A type with no rows gives no result instead of an error.
  EXPECT_FALSE((store->firstLinking<Note, Attachment>("attachments", "x")));
  EXPECT_FALSE(store->firstWhere<Note>("group", "x"));
}

TEST_F(StoreLookupTest, FirstWhereTakesTheFirstInListingOrder) {
  auto store = open();
  Note a, b, c;
  b.group = "x";
  c.group = "x";
  store->write([&](Transaction& tx) {
    tx.add(a);
    tx.add(b);
    tx.add(c);
  });
  EXPECT_EQ(store->firstWhere<Note>("group", "x")->id, b.id);
  // Null matches the note whose group was never set, here a, the first in listing order.
  EXPECT_EQ(store->firstWhere<Note>("group", nullptr)->id, a.id);
  EXPECT_FALSE(store->firstWhere<Note>("group", "y"));
}

TEST_F(StoreLookupTest, NumbersThatAreNotFiniteSurviveTheStore) {
  auto store = open();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN, both infinities and an ordinary 2.5, with extra left absent except on the third reading.
  std::vector<Reading> readings(4);
  readings[0].value = std::nan("");
  readings[1].value = inf;
  readings[2].value = -inf;
  readings[2].extra = std::nan("");
  readings[3].value = 2.5;
  store->write([&](Transaction& tx) {
    for (auto& r : readings) tx.add(r);
  });
  auto back = store->objects<Reading>();
  ASSERT_EQ(back.size(), 4u);
  EXPECT_TRUE(std::isnan(back[0].value));
  EXPECT_EQ(back[1].value, inf);
  EXPECT_EQ(back[2].value, -inf);
  ASSERT_TRUE(back[2].extra);
  EXPECT_TRUE(std::isnan(*back[2].extra));
  EXPECT_EQ(back[3].value, 2.5);
  // An extra that was never set stays absent and is not read back as a number.
  EXPECT_FALSE(back[3].extra);
}

TEST_F(StoreLookupTest, ANewFileIsCreatedWithTheConfiguredTables) {
  const auto path = dir / "tables.sqlite";
  // The fourth entry lists the table layouts a new file is created with, here Note and Setting.
  Store::open({path, 3, nullptr, [] { return std::vector{TableLayout::of<Note>(), TableLayout::of<Setting>()}; }});
  Store::closeIdleConnections();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::set<std::string> columns;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT m.name || '.' || c.name FROM sqlite_master m JOIN pragma_table_info(m.name) c "
                     "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'",
                     -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) columns.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  // Each table has row, pk, body and sum columns; Note adds i_group for its indexed field and the
  // Note__attachments link table for its queried list.
  EXPECT_EQ(columns, (std::set<std::string>{"Note.row", "Note.pk", "Note.i_group", "Note.body", "Note.sum",
                                            "Note__attachments.holder", "Note__attachments.target", "Setting.row",
                                            "Setting.pk", "Setting.body", "Setting.sum"}));
}

}  // namespace
}  // namespace ltv::store::sample
