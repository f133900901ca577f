// The schema migration of the application's store: which steps run for a file of each older
// version, and what they set.

#include <gtest/gtest.h>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/records/DeviceSettings.hpp"
#include "App/Shared/records/DownloadItem.hpp"
#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"

namespace {

using ltv::store::Store;
using ltv::store::Transaction;

// Each test gets its own AppEnvironment and LogCapture, so store files and captured lines do not
// carry over between tests.
class MigrationSteps : public testing::Test {
 protected:
  // A store file of an older version holding settings that differ from every step's value.
  void writeStoreAtVersion(std::uint64_t version, bool withConnections = true) {
    // The app's own configuration, so the file written here is the one Store::open() opens later;
    // opening it with an explicit version and no migration block writes the file at that version
    // with no steps run.
    auto config = AppDelegate::makeStoreConfiguration();
    auto store = Store::open({config.fileURL, version, nullptr});
    store->write([&](Transaction& tx) {
      DeviceSettings device;
      device.enableAltView = true;
      device.lockOrientation = "PORTRAIT";
      device.hapticFeedback = "HEAVY";
      device.languageCode = "de";
      device.downloadUsingCellular = "NEVER";
      device.streamingUsingCellular = "NEVER";
      device.disableSleepTimerFadeOut = true;
      tx.add(device);
      PlayerSettings player;
      player.chapterTrack = true;
      tx.add(player);
      for (std::int64_t index : {7, 9}) {
        // Leaves the loop before the first connection, so no connection is written at all.
        if (!withConnections) break;
        ServerConnectionConfig connection;
        connection.index = index;
        connection.version = "2.3.0";
        tx.add(connection);
      }
    });
    // Releases this store's connections before the test opens the same file with the app's
    // configuration.
    Store::closeIdleConnections();
  }

  std::vector<std::string> migrationLines() const {
    // Keeps only the migration's lines, found by their shared " schema version was " text, out of
    // everything captured.
    std::vector<std::string> lines;
    for (const auto& r : log.records())
      if (r.text.find(" schema version was ") != std::string::npos) lines.push_back(r.text);
    return lines;
  }

  ltv::test::AppEnvironment env;
  ltv::test::LogCapture log;
};

// Every setting written at version 0 differs from its step's value, so each expectation below
// shows that one step ran.
TEST_F(MigrationSteps, AVersion0StoreRunsAllNine) {
  writeStoreAtVersion(0);
  auto store = Store::open();
  const auto device = *store->first<DeviceSettings>();
  EXPECT_FALSE(device.enableAltView);
  EXPECT_EQ(device.lockOrientation, "NONE");
  EXPECT_EQ(device.hapticFeedback, "LIGHT");
  EXPECT_EQ(device.languageCode, "en-us");
  EXPECT_EQ(device.downloadUsingCellular, "ALWAYS");
  EXPECT_EQ(device.streamingUsingCellular, "ALWAYS");
  EXPECT_FALSE(device.disableSleepTimerFadeOut);
  EXPECT_FALSE(store->first<PlayerSettings>()->chapterTrack);

  auto connections = store->objects<ServerConnectionConfig>();
  ASSERT_EQ(connections.size(), 2u);
  // Indexes 7 and 9 become 1 and 2, in their stored order.
  EXPECT_EQ(connections[0].index, 1);
  EXPECT_EQ(connections[1].index, 2);
  EXPECT_EQ(connections[0].version, "");
  // A query on the new index finds the same record, so the reindexing rewrote the stored value and
  // not only the loaded copy.
  EXPECT_EQ(store->objectsWhere<ServerConnectionConfig>("index", 2).front().id, connections[1].id);

  auto lines = migrationLines();
  ASSERT_EQ(lines.size(), 9u);
  // Nine lines: the first names no step, the second is the reindexing and the last adds the
  // version.
  EXPECT_EQ(lines[0], "[AppDelegate.cpp] ObjectStore schema version was 0");
  EXPECT_EQ(lines[1], "[AppDelegate.cpp] ObjectStore schema version was 0... Reindexing server configs");
  EXPECT_EQ(lines[8],
            "[AppDelegate.cpp] ObjectStore schema version was 0... Adding version to ServerConnectionConfigs");
}

// The steps set their properties and nothing else: every other field and record type stays.
TEST_F(MigrationSteps, EverythingTheStepsDoNotNameStaysAsItWas) {
  // Records of several types, with fields no step names, written at version 0 so that every step
  // runs over them.
  auto config = AppDelegate::makeStoreConfiguration();
  ServerConnectionConfig connection;
  connection.index = 7;
  connection.name = "Home";
  connection.address = "https://media.example.org";
  connection.userId = "u_4b2c9e";
  connection.username = "listener";
  LocalMediaProgress progress;
  progress.id = "local_1";
  progress.currentTime = 321.5;
  progress.lastUpdate = 1700;
  DownloadItem download;
  download.id = "li_1";
  download.itemTitle = "The Salt Road";
  DownloadItemPart part;
  part.id = "cDE=";
  part.completed = true;
  download.downloadItemParts = {part};
  {
    auto store = Store::open({config.fileURL, 0, nullptr});
    store->write([&](Transaction& tx) {
      tx.add(connection);
      tx.add(progress);
      tx.add(download);
    });
    Store::closeIdleConnections();
  }
  auto store = Store::open();
  const auto migrated = store->objects<ServerConnectionConfig>();
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0].index, 1);
  EXPECT_EQ(migrated[0].version, "");
  // The id stays while the index changes, so the reindexing updates the record in place.
  EXPECT_EQ(migrated[0].id, connection.id);
  EXPECT_EQ(migrated[0].name, "Home");
  EXPECT_EQ(migrated[0].address, "https://media.example.org");
  EXPECT_EQ(migrated[0].userId, "u_4b2c9e");
  EXPECT_EQ(migrated[0].username, "listener");
  const auto progressAfter = store->object<LocalMediaProgress>("local_1");
  ASSERT_TRUE(progressAfter);
  // Comparing the JSON encodings checks every field at once.
  EXPECT_EQ(ltv::store::encodeJson(*progressAfter), ltv::store::encodeJson(progress));
  const auto downloadAfter = store->object<DownloadItem>("li_1");
  ASSERT_TRUE(downloadAfter);
  EXPECT_EQ(ltv::store::encodeJson(*downloadAfter), ltv::store::encodeJson(download));
  EXPECT_TRUE(downloadAfter->downloadItemParts.at(0).completed);
}

// At 16 the orientation, chapter track and index keep their written values, while the two cellular
// settings and the fade-out are reset, and three lines are logged.
TEST_F(MigrationSteps, AVersion16StoreRunsTheLastThree) {
  writeStoreAtVersion(16);
  auto store = Store::open();
  const auto device = *store->first<DeviceSettings>();
  EXPECT_EQ(device.lockOrientation, "PORTRAIT");
  EXPECT_EQ(device.downloadUsingCellular, "ALWAYS");
  EXPECT_EQ(device.streamingUsingCellular, "ALWAYS");
  EXPECT_FALSE(device.disableSleepTimerFadeOut);
  EXPECT_TRUE(store->first<PlayerSettings>()->chapterTrack);
  EXPECT_EQ(store->first<ServerConnectionConfig>()->index, 7);
  EXPECT_EQ(migrationLines().size(), 3u);
}

// With no connections the reindexing still logs its line and comes first of eight; the orientation
// is reset but the alternative view is kept.
TEST_F(MigrationSteps, AVersion3StoreWithoutConnectionsLogsTheReindexingAndChangesNoConnection) {
  writeStoreAtVersion(3, /*withConnections=*/false);
  auto store = Store::open();
  EXPECT_TRUE(store->objects<ServerConnectionConfig>().empty());
  EXPECT_EQ(store->first<DeviceSettings>()->lockOrientation, "NONE");
  EXPECT_TRUE(store->first<DeviceSettings>()->enableAltView);
  const auto lines = migrationLines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "[AppDelegate.cpp] ObjectStore schema version was 3... Reindexing server configs");
}

// Only the version step runs: the indexes stay 7 and 9 while "2.3.0" becomes "" on both, the
// device settings keep their values, and exactly one line is logged.
TEST_F(MigrationSteps, AVersion19StoreRunsOnlyTheVersionStep) {
  writeStoreAtVersion(19);
  auto store = Store::open();
  const auto connections = store->objects<ServerConnectionConfig>();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].index, 7);
  EXPECT_EQ(connections[1].index, 9);
  EXPECT_EQ(connections[0].version, "");
  EXPECT_EQ(connections[1].version, "");
  const auto device = *store->first<DeviceSettings>();
  EXPECT_EQ(device.downloadUsingCellular, "NEVER");
  EXPECT_TRUE(device.disableSleepTimerFadeOut);
  EXPECT_EQ(migrationLines(),
            (std::vector<std::string>{
                "[AppDelegate.cpp] ObjectStore schema version was 19... Adding version to ServerConnectionConfigs"}));
}

// 20 is the current schema version (see the schemaVersion checked in AppDelegateTest), so no step
// runs and no line is logged.
TEST_F(MigrationSteps, AVersion20StoreRunsNone) {
  writeStoreAtVersion(20);
  EXPECT_EQ(Store::open()->first<DeviceSettings>()->lockOrientation, "PORTRAIT");
  EXPECT_TRUE(migrationLines().empty());
}

}  // namespace
