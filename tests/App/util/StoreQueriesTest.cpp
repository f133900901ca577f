// The access layer's lookups of sessions, local records and downloads.

#include <gtest/gtest.h>

#include <thread>

#include "App/Shared/util/Database.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

using store::Store;
using store::Transaction;

class StoreQueriesTest : public testing::Test {
 protected:
  template <class T>
  static void add(T& object) {
    // Uses add rather than addOrUpdate, so each call inserts the object as a new record.
    Store::open()->write([&](Transaction& tx) { tx.add(object); });
  }
  static LocalLibraryItem localItem(std::optional<std::string> serverId) {
    LocalLibraryItem item;
    item.mediaType = "book";
    item.libraryItemId = std::move(serverId);
    return item;
  }
  // Each part's downloadItemId is set to the item's id, tying it to its item.
  static DownloadItem downloadWithParts(const std::string& id, std::vector<std::string> partIds) {
    DownloadItem item;
    item.id = id;
    for (auto& partId : partIds) {
      DownloadItemPart part;
      part.id = partId;
      part.downloadItemId = id;
      item.downloadItemParts.push_back(part);
    }
    return item;
  }

  AppEnvironment env;
  Database& db = Database::shared();
};

TEST_F(StoreQueriesTest, DownloadItemByAnyOfItsParts) {
  auto first = downloadWithParts("li_1", {"cDE=", "cDI=", "cDM="});
  auto second = downloadWithParts("li_2", {"cTQ="});
  add(first);
  add(second);
  struct Case {
    const char* partId;
    std::optional<std::string> itemId;
  };
  // Each of the three parts of li_1 finds li_1, cTQ= finds li_2, and an unknown or empty part id
  // finds nothing.
  for (const Case& c : {Case{"cDE=", "li_1"}, Case{"cDI=", "li_1"}, Case{"cDM=", "li_1"}, Case{"cTQ=", "li_2"},
                        Case{"unknown", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.partId);
    const auto found = db.getDownloadItemByPartId(c.partId);
    EXPECT_EQ(found ? found->id : std::nullopt, c.itemId);
  }
  const auto found = db.getDownloadItemByPartId("cDM=");
  ASSERT_TRUE(found);
  // An item found through one of its parts comes back with all its parts, in the order they were
  // saved.
  ASSERT_EQ(found->downloadItemParts.size(), 3u);
  EXPECT_EQ(found->downloadItemParts[2].id, "cDM=");
  EXPECT_EQ(db.getDownloadItem("li_2")->downloadItemParts[0].id, "cTQ=");
  EXPECT_FALSE(db.getDownloadItem("li_3"));
}

TEST_F(StoreQueriesTest, LocalItemByServerIdIsTheFirstWithThatExactId) {
  auto withoutServer = localItem(std::nullopt);
  auto first = localItem("li_7");
  auto second = localItem("li_7");
  auto other = localItem("LI_7");
  add(withoutServer);
  add(first);
  add(second);
  add(other);
  // Two items share li_7, and the first one added is returned; the match is exact and
  // case-sensitive, so LI_7 finds only its own item, while the prefix "li_" and the empty string
  // find nothing.
  EXPECT_EQ(db.getLocalLibraryItemByServerId("li_7")->id, first.id);
  EXPECT_EQ(db.getLocalLibraryItemByServerId("LI_7")->id, other.id);
  EXPECT_FALSE(db.getLocalLibraryItemByServerId("li_"));
  EXPECT_FALSE(db.getLocalLibraryItemByServerId(""));
  EXPECT_EQ(db.getLocalLibraryItems().size(), 4u);
  EXPECT_EQ(db.getLocalLibraryItem(second.id)->libraryItemId, "li_7");
}

TEST_F(StoreQueriesTest, SavingALocalItemAgainReplacesIt) {
  auto item = localItem("li_1");
  db.saveLocalLibraryItem(item);
  LocalLibraryItem changed = item;
  // changed keeps item's id but loses its store row, so the save has to find the stored record by
  // id and replace it; a single item with the new media type remains.
  changed.storeRow.reset();
  changed.mediaType = "podcast";
  db.saveLocalLibraryItem(changed);
  const auto all = db.getLocalLibraryItems();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].mediaType, "podcast");

  auto download = downloadWithParts("li_1", {"cA=="});
  db.saveDownloadItem(download);
  download.itemTitle = "Again";
  // Saving the same download twice keeps one stored part, not two.
  db.saveDownloadItem(download);
  EXPECT_EQ(db.getDownloadItem("li_1")->itemTitle, "Again");
  EXPECT_EQ(store::Store::open()->objects<DownloadItemPart>().size(), 1u);
}

TEST_F(StoreQueriesTest, RemovingLocalMediaProgressByIdOnly) {
  LocalMediaProgress kept, removed;
  kept.id = "local_A";
  removed.id = "local_B";
  add(kept);
  add(removed);
  // An unknown id removes nothing; only the exact id "local_B" is removed.
  db.removeLocalMediaProgress("local_unknown");
  EXPECT_EQ(db.getAllLocalMediaProgress().size(), 2u);
  db.removeLocalMediaProgress("local_B");
  const auto all = db.getAllLocalMediaProgress();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "local_A");
  EXPECT_FALSE(db.getLocalMediaProgress("local_B"));
}

TEST_F(StoreQueriesTest, SessionsWithTheirItemsAndFiles) {
  PlaybackSession session;
  session.id = "s1";
  // Adding the session also writes its item and the item's file, which can then be found by the
  // file's id.
  session.localLibraryItem = localItem("li_1");
  LocalFile file;
  file.filename = "a.mp3";
  session.localLibraryItem->localFiles = {file};
  add(session);
  const auto back = db.getPlaybackSession("s1");
  ASSERT_TRUE(back && back->localLibraryItem);
  EXPECT_EQ(back->localLibraryItem->id, session.localLibraryItem->id);
  EXPECT_EQ(db.getLocalFile(file.id)->filename, "a.mp3");
  EXPECT_EQ(db.getAllPlaybackSessions().size(), 1u);
  EXPECT_FALSE(db.getPlaybackSession("s2"));
}

TEST_F(StoreQueriesTest, ASessionWrittenOnAnotherThreadIsSeenRightAfterItsCommit) {
  // This thread holds the store (and has read through it) while the other thread writes: the
  // writer goes through a connection of its own.
  const auto held = Store::open();
  EXPECT_FALSE(db.getPlaybackSession("s1"));
  for (int round = 0; round < 20; ++round) {
    std::thread writer([&] {
      PlaybackSession session;
      session.id = "s1";
      session.currentTime = round;
      Store::open()->write([&](Transaction& tx) { tx.addOrUpdate(session); });
      Store::closeIdleConnections();
    });
    writer.join();
    const auto seen = db.getPlaybackSession("s1");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->currentTime, round);
  }
}

TEST_F(StoreQueriesTest, ReadsOfAStoreThatCannotOpenAnswerNothing) {
  // Idle connections are closed first, so none of them keeps using the store file about to be
  // replaced.
  store::Store::closeIdleConnections();
  // The store file and its -wal and -shm side files are removed, and a directory of the same name
  // is put in their place, so opening the store fails.
  const auto file = env.dataDirectory() / "default.store";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  std::filesystem::create_directories(file);
  // Once the store cannot open, reads come back empty or absent and a remove does nothing, while
  // the save below throws.
  EXPECT_FALSE(db.getPlaybackSession("s1"));
  EXPECT_TRUE(db.getAllPlaybackSessions().empty());
  EXPECT_FALSE(db.getDownloadItemByPartId("p"));
  EXPECT_FALSE(db.getLocalLibraryItemByServerId("li_1"));
  db.removeLocalMediaProgress("local_A");
  auto item = localItem("li_1");
  EXPECT_THROW(db.saveLocalLibraryItem(item), std::exception);
}

}  // namespace
}  // namespace ltv::test
