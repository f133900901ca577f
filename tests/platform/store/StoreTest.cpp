#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/store/Store.hpp"
#include "tests/platform/store/RawSql.hpp"
#include "tests/platform/store/SampleRecords.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::store::sample {
namespace {

class StoreTest : public testing::Test {
 protected:
  Configuration config() const { return {dir / "store.sqlite", 1, nullptr}; }
  std::shared_ptr<Store> open() const { return Store::open(config()); }
  test::TempDir dir;
};

unsigned permissions(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(StoreTest, StoresAndReadsBackInListingOrder) {
  auto store = open();
  Note a, b;
  a.count = 1;
  a.marks = {{"m", 2.5}};
  a._path = "folder/file";
  b.count = 2;
  store->write([&](Transaction& tx) {
    tx.add(a);
    tx.add(b);
  });
  EXPECT_TRUE(a.isManaged());
  auto all = store->objects<Note>();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, a.id);
  EXPECT_EQ(all[0].marks, a.marks);
  EXPECT_EQ(all[0]._path, "folder/file");  // stored even though it is not coded
  EXPECT_EQ(store->last<Note>()->id, b.id);
  EXPECT_EQ(store->object<Note>(b.id)->count, 2);
  EXPECT_FALSE(store->object<Note>("nope"));
}

TEST_F(StoreTest, PlainAddOfAnExistingPrimaryKeyFailsAndRollsBack) {
  auto store = open();
  Note a;
  store->write([&](Transaction& tx) { tx.add(a); });
  Note twin;
  twin.id = a.id;
  Note other;
  EXPECT_THROW(store->write([&](Transaction& tx) {
    tx.add(other);
    tx.add(twin);
  }),
               StoreError);
  EXPECT_EQ(store->objects<Note>().size(), 1u);  // "other" went with the rollback
  EXPECT_FALSE(store->isInWriteTransaction());
}

// A batch goes in statements of several rows: each object must learn its own row, whatever the
// batch's size, and links inside the objects are written first.
TEST_F(StoreTest, AddAllStoresEveryObjectAtItsOwnRowInOrder) {
  auto store = open();
  std::vector<std::string> ids;
  for (std::size_t count : {0, 1, 2, 63, 64, 65, 130}) {
    std::vector<Line> lines(count);
    std::vector<Note> notes(count);
    for (std::size_t i = 0; i < count; ++i) {
      lines[i].text = "line " + std::to_string(i);
      lines[i].at = static_cast<std::int64_t>(i);
      notes[i].count = static_cast<std::int64_t>(i);
      notes[i].attachments = {Attachment{.name = "a" + std::to_string(i)}};
    }
    store->write([&](Transaction& tx) {
      tx.addAll(lines);
      tx.addAll(notes);
    });
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(lines[i].storeRow);
      const auto line = store->objectAtRow<Line>(*lines[i].storeRow);
      ASSERT_TRUE(line) << count << " " << i;
      EXPECT_EQ(line->id, lines[i].id);
      EXPECT_EQ(line->text, lines[i].text);
      const auto note = store->objectAtRow<Note>(notes[i].storeRow.value());
      ASSERT_TRUE(note);
      EXPECT_EQ(note->id, notes[i].id);
      ASSERT_EQ(note->attachments.size(), 1u);
      EXPECT_EQ(note->attachments[0].name, "a" + std::to_string(i));
      ids.push_back(lines[i].id);
    }
  }
  std::vector<std::string> listed;
  store->forEachStoredText<Line>([&](const Store::StoredText& text) {
    EXPECT_TRUE(text.asWritten) << text.body;
    listed.emplace_back(text.key);
  });
  EXPECT_EQ(listed, ids);
  EXPECT_EQ(store->objectsWhere<Line>("at", 64).size(), 2u);  // of the batches of 65 and 130
}

TEST_F(StoreTest, AddAllOfAnExistingKeyNamesItAndRollsBack) {
  auto store = open();
  Line stored;
  store->write([&](Transaction& tx) { tx.add(stored); });
  std::vector<Line> lines(100);
  lines[70].id = stored.id;
  try {
    store->write([&](Transaction& tx) { tx.addAll(lines); });
    FAIL() << "a stored key was added again";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(stored.id), std::string::npos) << e.what();
  }
  EXPECT_EQ(store->objects<Line>().size(), 1u);
  EXPECT_FALSE(store->isInWriteTransaction());
}

TEST_F(StoreTest, AddOrUpdateReplacesTheObjectWithTheSameKey) {
  auto store = open();
  Note a;
  a.count = 1;
  store->write([&](Transaction& tx) { tx.add(a); });
  Note replacement;
  replacement.id = a.id;
  replacement.count = 9;
  store->write([&](Transaction& tx) { tx.addOrUpdate(replacement); });
  auto all = store->objects<Note>();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].count, 9);
}

TEST_F(StoreTest, UpdateRemoveAndRemoveWhere) {
  auto store = open();
  std::vector<Note> notes(4);
  store->write([&](Transaction& tx) {
    for (int i = 0; i < 4; ++i) {
      notes[i].count = i;
      tx.add(notes[i]);
    }
  });
  auto live = *store->object<Note>(notes[1].id);
  live.count = 42;
  store->write([&](Transaction& tx) {
    tx.update(live);
    tx.remove(notes[0]);
  });
  EXPECT_EQ(store->object<Note>(notes[1].id)->count, 42);
  std::size_t removed = 0;
  // notes[0] is already gone, the third key never was stored.
  store->write([&](Transaction& tx) {
    removed = tx.removeByPrimaryKeys<Note>(Json::array({notes[3].id, notes[0].id, "never stored"}));
  });
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(store->object<Note>(notes[3].id));
  store->write([&](Transaction& tx) { removed = tx.removeWhere<Note>([](const Note& n) { return n.count < 3; }); });
  EXPECT_EQ(removed, 1u);
  ASSERT_EQ(store->objects<Note>().size(), 1u);
  store->write([&](Transaction& tx) { tx.removeAll<Note>(); });
  EXPECT_TRUE(store->objects<Note>().empty());
}

TEST_F(StoreTest, UnmanagedObjectsAreLeftAloneByRemove) {
  auto store = open();
  Note stored;
  store->write([&](Transaction& tx) { tx.add(stored); });
  Note loose;
  loose.id = stored.id;
  store->write([&](Transaction& tx) { tx.remove(loose); });
  EXPECT_EQ(store->objects<Note>().size(), 1u);
}

TEST_F(StoreTest, UpdateAndAddOrUpdateKeepQueriesByIndexInStep) {
  auto store = open();
  Note a;
  a.group = "old";
  store->write([&](Transaction& tx) { tx.add(a); });
  auto live = *store->object<Note>(a.id);
  live.group = "updated";
  store->write([&](Transaction& tx) { tx.update(live); });
  EXPECT_TRUE(store->objectsWhere<Note>("group", "old").empty());
  ASSERT_EQ(store->objectsWhere<Note>("group", "updated").size(), 1u);

  Note replacement;
  replacement.id = a.id;
  replacement.group = "replaced";
  store->write([&](Transaction& tx) { tx.addOrUpdate(replacement); });
  EXPECT_TRUE(store->objectsWhere<Note>("group", "updated").empty());
  auto found = store->objectsWhere<Note>("group", "replaced");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, a.id);
}

TEST_F(StoreTest, AFailedFirstWriteOfATypeLeavesLaterWritesWorking) {
  auto store = open();
  EXPECT_THROW(store->write([&](Transaction& tx) {
    Note n;
    tx.add(n);  // makes the table inside the transaction that is rolled back
    throw StoreError("given up");
  }),
               StoreError);
  Note kept;
  EXPECT_NO_THROW(store->write([&](Transaction& tx) { tx.add(kept); }));
  auto all = store->objects<Note>();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, kept.id);
}

TEST_F(StoreTest, UnreadableRowsAreSkippedKeptAndReportedOnce) {
  std::vector<Note> notes(4);
  {
    auto store = open();
    store->write([&](Transaction& tx) {
      for (int i = 0; i < 4; ++i) {
        notes[i].count = i;
        tx.add(notes[i]);
      }
    });
  }
  Store::closeIdleConnections();
  // Row 2 is not JSON, row 3 not an object, row 4 an object without its id.
  rawSql(dir / "store.sqlite",
         "UPDATE Note SET body='not json' WHERE row=2; UPDATE Note SET body='[1,2]' WHERE row=3;"
         "UPDATE Note SET body='{\"count\":7}' WHERE row=4");
  test::LogCapture log;
  auto store = open();
  for (int read = 0; read < 2; ++read) {
    auto all = store->objects<Note>();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, notes[0].id);
    EXPECT_EQ(all[1].id, notes[3].id);  // from its primary-key column, never a made-up one
    EXPECT_EQ(all[1].count, 7);
  }
  EXPECT_FALSE(store->object<Note>(notes[1].id));
  EXPECT_EQ(store->object<Note>(notes[3].id)->count, 7);

  std::vector<std::string> lines;
  for (const auto& r : log.records()) lines.push_back(r.text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Note of row 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Note of row 3"), std::string::npos) << lines[1];
  EXPECT_EQ(rawBody(dir / "store.sqlite", 2), "not json");
  EXPECT_EQ(rawBody(dir / "store.sqlite", 3), "[1,2]");
}

// Which rows a reader may pass on as the text they are stored as: those as the store wrote them.
TEST_F(StoreTest, StoredTextsTellRowsAsWrittenFromRowsChangedOutside) {
  std::vector<Note> notes(5);
  {
    auto store = open();
    store->write([&](Transaction& tx) {
      for (int i = 0; i < 5; ++i) {
        notes[i].count = i;
        tx.add(notes[i]);
      }
    });
    notes[1].count = 10;
    store->write([&](Transaction& tx) { tx.update(notes[1]); });
  }
  Store::closeIdleConnections();
  // Row 3 edited by hand, row 4 keeps its body but loses its checksum, row 5 only changes its key.
  rawSql(dir / "store.sqlite",
         "UPDATE Note SET body=replace(body, '\"count\":2', '\"count\":20') WHERE row=3;"
         "UPDATE Note SET sum=NULL WHERE row=4; UPDATE Note SET pk='other' WHERE row=5");
  auto store = open();
  std::vector<std::pair<std::int64_t, bool>> seen;
  store->forEachStoredText<Note>([&](const Store::StoredText& text) {
    seen.emplace_back(text.row, text.asWritten);
    if (text.asWritten) EXPECT_EQ(Json::parse(text.body)["id"], std::string(text.key));
  });
  const std::vector<std::pair<std::int64_t, bool>> expected{{1, true}, {2, true}, {3, false}, {4, false}, {5, false}};
  EXPECT_EQ(seen, expected);
  EXPECT_NE(rawBody(dir / "store.sqlite", 2).find("\"count\":10"), std::string::npos);
}

TEST_F(StoreTest, TablesOfAnEarlierLayoutGetChecksumsForNewRowsOnly) {
  rawSql(dir / "store.sqlite",
         "CREATE TABLE Note (row INTEGER PRIMARY KEY AUTOINCREMENT, pk UNIQUE, \"i_group\", "
         "body TEXT NOT NULL); INSERT INTO Note (pk, body) VALUES ('old', '{\"id\":\"old\",\"count\":1}')");
  auto store = open();
  std::vector<bool> asWritten;
  auto read = [&] {
    asWritten.clear();
    store->forEachStoredText<Note>([&](const Store::StoredText& text) { asWritten.push_back(text.asWritten); });
  };
  read();
  EXPECT_EQ(asWritten, std::vector<bool>{false});
  Note added;
  store->write([&](Transaction& tx) { tx.add(added); });
  read();
  EXPECT_EQ(asWritten, (std::vector<bool>{false, true}));
}

TEST_F(StoreTest, FolderAndFilesAreTheOwnersOnly) {
  const auto folder = dir / "data" / "deeper";
  auto store = Store::open({folder / "store.sqlite", 1, nullptr});
  Note n;
  store->write([&](Transaction& tx) { tx.add(n); });
  EXPECT_EQ(permissions(dir / "data"), 0700u);
  EXPECT_EQ(permissions(folder), 0700u);
  EXPECT_EQ(permissions(folder / "store.sqlite"), 0600u);
  EXPECT_EQ(permissions(folder / "store.sqlite-wal"), 0600u);

  // A file an older version left open to everyone is closed at its next opening.
  std::filesystem::permissions(folder / "store.sqlite", std::filesystem::perms(0644));
  store.reset();
  Store::closeIdleConnections();
  Store::open({folder / "store.sqlite", 1, nullptr});
  EXPECT_EQ(permissions(folder / "store.sqlite"), 0600u);
}

// A log left with frames in it would be taken as new by the next opening's recovery: it would grow
// with every run, be read through at each start and copied back at each end.
TEST_F(StoreTest, EachLastCloseLeavesTheLogEmptyAndEveryWriteInTheStore) {
  const auto log = dir / "store.sqlite-wal";
  for (int run = 1; run <= 3; ++run) {
    auto store = open();
    EXPECT_EQ(store->objects<Note>().size(), static_cast<std::size_t>(run - 1));
    Note n;
    store->write([&](Transaction& tx) { tx.add(n); });
    EXPECT_GT(std::filesystem::file_size(log), 0u);
    store.reset();
    Store::closeIdleConnections();
    EXPECT_EQ(std::filesystem::file_size(log), 0u) << "after run " << run;
  }
}

// A thread holding the store has a connection of its own, and another program may read the file
// meanwhile: its end must not take it for the file's last user, which cuts the log back under a
// read still here.
TEST_F(StoreTest, AnotherProgramEndingLeavesTheLogToAReadUnderWayHere) {
  auto store = open();
  // Written on another thread, so that the pages are not in this thread's cache: the read below
  // goes on in the log, a page or more for each note.
  std::thread([this] {
    open()->write([](Transaction& tx) {
      for (int i = 0; i < 40; ++i) {
        Note n;
        n.tag = std::string(3000, 'x');
        tx.add(n);
      }
    });
  }).join();
  int read = 0;
  store->forEachStoredText<Note>([&](const Store::StoredText&) {
    if (++read != 1) return;
    test::ChildProcess other({LTV_STORE_READER_CHILD, config().fileURL.string()});
    EXPECT_EQ(other.readLine(test::patience), "40");
    EXPECT_EQ(other.wait(test::patience), 0) << other.standardError();
  });
  EXPECT_EQ(read, 40);
}

TEST_F(StoreTest, IndexedQueriesAndTypesWithoutPrimaryKey) {
  auto store = open();
  Note a, b, c;
  a.group = "x";
  c.group = "x";
  Setting s1, s2;
  s2.rate = 1.5;
  store->write([&](Transaction& tx) {
    tx.add(a);
    tx.add(b);
    tx.add(c);
    tx.add(s1);
    tx.add(s2);
  });
  auto xs = store->objectsWhere<Note>("group", "x");
  ASSERT_EQ(xs.size(), 2u);
  EXPECT_EQ(xs[0].id, a.id);
  EXPECT_EQ(xs[1].id, c.id);
  EXPECT_EQ(store->objectsWhere<Note>("group", nullptr).size(), 1u);
  EXPECT_EQ(store->last<Setting>()->rate, 1.5);
  EXPECT_EQ(store->first<Setting>()->rate, 1.0);
}

TEST_F(StoreTest, LinksAreStoredObjectsOfTheirOwn) {
  auto store = open();
  Note n;
  n.attachments.resize(2);
  n.attachments[0].name = "first";
  n.attachments[1].name = "second";
  store->write([&](Transaction& tx) { tx.add(n); });
  EXPECT_EQ(store->objects<Attachment>().size(), 2u);
  auto back = *store->object<Note>(n.id);
  ASSERT_EQ(back.attachments.size(), 2u);
  EXPECT_EQ(back.attachments[1].name, "second");
  // Deleting a linked object drops it from the holder's list.
  store->write([&](Transaction& tx) { tx.remove(back.attachments[0]); });
  auto after = *store->object<Note>(n.id);
  ASSERT_EQ(after.attachments.size(), 1u);
  EXPECT_EQ(after.attachments[0].name, "second");
}

TEST_F(StoreTest, DetachingForgetsTheIdentityOfLinkedObjectsToo) {
  auto store = open();
  Note n;
  n.attachments.resize(1);
  store->write([&](Transaction& tx) { tx.add(n); });
  Note copy = *store->object<Note>(n.id);
  ASSERT_TRUE(copy.attachments[0].isManaged());
  Note::recordType().detach(copy);
  EXPECT_FALSE(copy.isManaged());
  EXPECT_FALSE(copy.attachments[0].isManaged());
  EXPECT_EQ(copy.attachments[0].id, n.attachments[0].id);
}

TEST_F(StoreTest, FrozenCopiesThawByIdentity) {
  auto store = open();
  Setting s;
  store->write([&](Transaction& tx) { tx.add(s); });
  Setting frozen = *store->first<Setting>();
  std::thread([&] {
    auto other = Store::open(config());
    auto thawed = other->thaw(frozen);
    ASSERT_TRUE(thawed);
    thawed->rate = 2.0;
    other->write([&](Transaction& tx) { tx.update(*thawed); });
  }).join();
  EXPECT_EQ(store->first<Setting>()->rate, 2.0);  // seen at once by the first thread
}

TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto store = Store::open(config());
        Note n;
        store->write([&](Transaction& tx) { tx.add(n); });
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(open()->objects<Note>().size(), std::size_t(kThreads * kEach));
}

// How many connections of this process have the file open: a descriptor each.
int connectionsTo(const std::filesystem::path& file) {
  const auto target = std::filesystem::canonical(file);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the listing's own descriptor, closed by now
    if (std::filesystem::read_symlink(entry.path(), gone) == target) ++count;
  }
  return count;
}

// A connection that no store holds serves the next opening, on whichever thread; a second one is
// opened only while the first is held, and one held across a closing of the idle ones is closed
// when it comes back rather than served again (a test may have replaced the file meanwhile).
TEST_F(StoreTest, ConnectionsServeOneOpeningAfterAnotherAndMoreOnlyWhileHeld) {
  const auto file = config().fileURL;
  open()->write([](Transaction& tx) {
    Note n;
    tx.add(n);
  });
  const auto readOnAnotherThread = [this] {
    std::thread([this] { EXPECT_EQ(open()->objects<Note>().size(), 1u); }).join();
  };
  readOnAnotherThread();
  EXPECT_EQ(connectionsTo(file), 1);

  auto held = open();
  readOnAnotherThread();
  EXPECT_EQ(connectionsTo(file), 2);
  EXPECT_EQ(open()->objects<Note>().size(), 1u);  // this thread's own again
  EXPECT_EQ(connectionsTo(file), 2);

  // SQLite keeps a closed connection's descriptor while another one of the process is open.
  Store::closeIdleConnections();
  held.reset();
  EXPECT_EQ(connectionsTo(file), 0);
}

// A store opened inside an operation on its thread is that operation's: it sees the open write.
TEST_F(StoreTest, AStoreOpenedInsideAWriteOnItsThreadSeesTheWrite) {
  open()->write([&](Transaction& tx) {
    Note n;
    tx.add(n);
    auto inner = open();
    EXPECT_TRUE(inner->isInWriteTransaction());
    EXPECT_EQ(inner->objects<Note>().size(), 1u);
  });
}

TEST_F(StoreTest, NestedWriteOnOneThreadIsRefused) {
  auto store = open();
  EXPECT_THROW(store->write([&](Transaction&) { store->write([](Transaction&) {}); }), StoreError);
  EXPECT_FALSE(store->isInWriteTransaction());
}

// A holder of a store that goes with its thread, after the thread's own record of the
// connections it holds, still closes and opens the store.
TEST_F(StoreTest, AStoreOpenedAsItsThreadEndsWorks) {
  std::thread([this] {
    struct Holder {
      Configuration configuration;
      ~Holder() {
        Store::closeIdleConnections();
        EXPECT_EQ(Store::open(configuration)->objects<Note>().size(), 1u);
      }
    };
    thread_local Holder holder{config()};  // made before the record, so it goes after it
    open()->write([](Transaction& tx) {
      Note note;
      tx.add(note);
    });
  }).join();
  EXPECT_EQ(open()->objects<Note>().size(), 1u);
}

TEST_F(StoreTest, UnopenableFilesFailTheOpening) {
  std::filesystem::create_directories(dir / "folder.sqlite");
  EXPECT_THROW(Store::open({dir / "folder.sqlite", 1, nullptr}), StoreError);

  std::ofstream(dir / "corrupt.sqlite") << std::string(8192, 'x');
  EXPECT_THROW(Store::open({dir / "corrupt.sqlite", 1, nullptr}), StoreError);
}

}  // namespace
}  // namespace ltv::store::sample
