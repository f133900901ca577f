// Records are values: a record saved with links holds copies of the linked records that may be
// older than what the store holds. Saving it links them and writes only the ones that are new;
// a linked record changed by its own writer (the downloader's parts, say) keeps that change.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "App/Shared/util/Database.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

using store::Store;
using store::Transaction;

// Writes the record in one transaction with addOrUpdate, so a key already in the store is updated
// instead of added again; the cases use it to put their starting state straight into the store
// without going through Database's save methods.
template <class T>
void save(T& record) {
  Store::open()->write([&](Transaction& tx) { tx.addOrUpdate(record); });
}

LocalFile file(const std::string& id, const std::string& name) {
  LocalFile f;
  f.id = id;
  f.filename = name;
  return f;
}

LocalLibraryItem item(const std::string& id) {
  LocalLibraryItem i;
  i.id = id;
  i.mediaType = "podcast";
  return i;
}

// Every part points back to "li_1", the id the download-item case gives its item, so the parts
// belong to that item.
DownloadItemPart part(const std::string& id) {
  DownloadItemPart p;
  p.id = id;
  p.downloadItemId = "li_1";
  return p;
}

// An absent filename becomes an empty string, so a file saved without a name still counts as an
// entry in the compared list.
std::vector<std::string> fileNames(const LocalLibraryItem& i) {
  std::vector<std::string> names;
  for (const auto& f : i.localFiles) names.push_back(f.filename.value_or(""));
  return names;
}

TEST(LinkedRecords, ARecordSavedWithOlderCopiesOfItsLinksKeepsTheirNewerState) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::function<void()> check;
  };
  auto& db = Database::shared();
  // Each case pairs a run that builds the stale copy and saves it with a check on what the store
  // then holds.
  const Case cases[] = {
      {"a session with a stale copy of its local item keeps the item's newer files",
       [&] {
         auto stored = item("local_1");
         save(stored);
         // The session is made from the item as it is stored now, with no files, so its copy goes
         // stale as soon as the next lines add a file to the stored item.
         auto session = db.getLocalLibraryItem("local_1")->getPlaybackSession(std::nullopt);
         auto newer = *db.getLocalLibraryItem("local_1");
         newer.localFiles.push_back(file("f1", "episode-1.mp3"));
         db.saveLocalLibraryItem(newer);
         // The session still carries the item with no files; saving it must not take away
         // "episode-1.mp3" from the stored item, and reading the session back must show that file
         // too.
         save(session);
       },
       [&] {
         EXPECT_EQ(fileNames(*db.getLocalLibraryItem("local_1")), std::vector<std::string>{"episode-1.mp3"});
         ASSERT_EQ(db.getAllPlaybackSessions().size(), 1u);
         const auto session = db.getAllPlaybackSessions()[0];
         ASSERT_TRUE(session.localLibraryItem);
         EXPECT_EQ(fileNames(*session.localLibraryItem), std::vector<std::string>{"episode-1.mp3"});
       }},
      {"a session with a local item that is not stored yet writes it with its files",
       [&] {
         PlaybackSession session;
         session.id = "s1";
         // The item is not in the store yet, so saving the session has to write the item and its
         // file as well; the check finds both by id.
         session.localLibraryItem = item("local_1");
         session.localLibraryItem->localFiles = {file("f1", "a.mp3")};
         save(session);
       },
       [&] {
         EXPECT_EQ(fileNames(*db.getLocalLibraryItem("local_1")), std::vector<std::string>{"a.mp3"});
         EXPECT_EQ(db.getLocalFile("f1")->filename, "a.mp3");
       }},
      {"a local item with a stale copy of its file keeps the file's newer fields, and takes a new file",
       [&] {
         auto stored = item("local_1");
         stored.localFiles = {file("f1", "a.mp3")};
         save(stored);
         auto stale = *db.getLocalLibraryItem("local_1");
         // Sets f1's size straight in the store; the copy held in stale still has f1 without that
         // size.
         Store::open()->write([&](Transaction& tx) {
           auto f = *tx.store().object<LocalFile>("f1");
           f.size = 4096;
           tx.update(f);
         });
         stale.localFiles.push_back(file("f2", "b.mp3"));
         // stale carries the old f1 and the new f2, and the check wants f1's size 4096 kept and
         // both files listed in the order a.mp3, b.mp3.
         db.saveLocalLibraryItem(stale);
       },
       [&] {
         EXPECT_EQ(db.getLocalFile("f1")->size, 4096);
         EXPECT_EQ(fileNames(*db.getLocalLibraryItem("local_1")), (std::vector<std::string>{"a.mp3", "b.mp3"}));
       }},
      {"a download item saved again keeps what the downloader wrote to its parts",
       [&] {
         DownloadItem download;
         download.id = "li_1";
         download.downloadItemParts = {part("cDE="), part("cDI=")};
         db.saveDownloadItem(download);
         // The downloader writes a part by itself, as its transfer completes.
         Store::open()->write([&](Transaction& tx) {
           auto p = *tx.store().object<DownloadItemPart>("cDE=");
           p.completed = true;
           p.progress = 100;
           tx.update(p);
         });
         download.itemTitle = "Again";
         download.downloadItemParts.push_back(part("cDM="));
         // The local download still holds cDE= as not completed; the check wants the downloader's
         // completed flag and progress of 100 kept, the new title taken, and the third part
         // appended.
         db.saveDownloadItem(download);
       },
       [&] {
         const auto stored = db.getDownloadItem("li_1");
         ASSERT_TRUE(stored);
         EXPECT_EQ(stored->itemTitle, "Again");
         ASSERT_EQ(stored->downloadItemParts.size(), 3u);
         EXPECT_TRUE(stored->downloadItemParts[0].completed);
         EXPECT_EQ(stored->downloadItemParts[0].progress, 100);
         EXPECT_FALSE(stored->downloadItemParts[1].completed);
         EXPECT_EQ(stored->downloadItemParts[2].id, "cDM=");
         // Counting every part in the store shows the second save did not add copies of the two
         // parts already stored.
         EXPECT_EQ(Store::open()->objects<DownloadItemPart>().size(), 3u);
       }},
  };
  // The cases reuse the same ids ("local_1", "f1", "li_1"); each one runs and is checked while an
  // AppEnvironment of its own is alive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppEnvironment env;
    c.run();
    c.check();
  }
}

}  // namespace
}  // namespace ltv::test
