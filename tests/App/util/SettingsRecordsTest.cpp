/*
 * Pins down the stored shape of the settings records: the property names, the primary key and the
 * index that the migration sets by name, the dictionaries that serverConnectionConfigToDictionary
 * and deviceSettingsToDictionary build, and the DeviceSettings defaults. The PlayerSettings tests
 * check how getPlayerSettings creates a stored record or picks one.
 */
#include <gtest/gtest.h>

#include "App/Shared/records/DeviceSettings.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/records/ServerConnectionConfigActiveIndex.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

// Each property becomes its name with " key" and/or " indexed" added, so a single list compare
// checks the names, their order, the primary key and the index; ServerConnectionConfig's id gives
// "id key".
template <store::Record T>
std::vector<std::string> propertiesOf() {
  std::vector<std::string> names;
  for (const auto& p : T::recordType().properties())
    names.push_back(p.name + (p.isPrimaryKey ? " key" : "") + (p.isIndexed ? " indexed" : ""));
  return names;
}

// Keys come in the order the Json's items() gives them.
std::vector<std::string> keysOf(const Json& dictionary) {
  std::vector<std::string> keys;
  for (const auto& item : dictionary.items()) keys.push_back(item.key());
  return keys;
}

// The migration sets these properties by name.
TEST(SettingsRecords, StoredPropertiesByName) {
  EXPECT_EQ(propertiesOf<ServerConnectionConfig>(),
            (std::vector<std::string>{"id key", "index indexed", "name", "address", "version", "userId", "username",
                                      "token"}));
  EXPECT_EQ(propertiesOf<ServerConnectionConfigActiveIndex>(), std::vector<std::string>{"index key"});
  EXPECT_EQ(propertiesOf<PlayerSettings>(), (std::vector<std::string>{"playbackRate", "chapterTrack"}));
  // There are eleven keys, the stored property names must equal the dictionary keys, and the
  // record encodes to empty JSON, so it is kept only as properties.
  EXPECT_EQ(keysOf(deviceSettingsToDictionary(DeviceSettings{})).size(), 11u);
  EXPECT_EQ(propertiesOf<DeviceSettings>(), keysOf(deviceSettingsToDictionary(DeviceSettings{})));
  EXPECT_TRUE(ltv::store::encodeJson(DeviceSettings{}).empty()) << "not JSON-coded";
}

TEST(SettingsRecords, NewConnectionAndItsDictionary) {
  ServerConnectionConfig a, b;
  // Each new connection makes its own 36-character id, so two new objects never share one.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  a.storedToken = "in memory";
  const Json dictionary = serverConnectionConfigToDictionary(a);
  // The dictionary's key order differs from the property order (name comes before index), and the
  // in-memory storedToken appears under "token".
  EXPECT_EQ(keysOf(dictionary),
            (std::vector<std::string>{"id", "name", "index", "address", "version", "userId", "username", "token"}));
  // A new connection's index is the integer 1, not a float, and its text fields are empty strings.
  EXPECT_TRUE(dictionary["index"].is_number_integer());
  EXPECT_EQ(dictionary["index"], 1);
  for (const char* key : {"name", "address", "version", "userId", "username"}) EXPECT_EQ(dictionary[key], "");
  EXPECT_EQ(dictionary["token"], "in memory");
}

TEST(SettingsRecords, DeviceSettingsDefaults) {
  const Json expected = {{"disableAutoRewind", false},
                         {"enableAltView", true},
                         {"allowSeekingOnMediaControls", false},
                         {"jumpBackwardsTime", 10},
                         {"jumpForwardTime", 10},
                         {"lockOrientation", "NONE"},
                         {"hapticFeedback", "LIGHT"},
                         {"languageCode", "en-us"},
                         {"downloadUsingCellular", "ALWAYS"},
                         {"streamingUsingCellular", "ALWAYS"},
                         {"disableSleepTimerFadeOut", false}};
  EXPECT_EQ(deviceSettingsToDictionary(DeviceSettings{}), expected);
}

class PlayerSettingsTest : public testing::Test {
 protected:
  AppEnvironment env;
};

TEST_F(PlayerSettingsTest, FirstCallStoresTheDefaultsLaterCallsGetTheSameObject) {
  // The first call stores a managed record with the defaults (rate 1.0, chapterTrack true); a
  // later call returns the same store row, and only one record exists.
  auto first = getPlayerSettings();
  EXPECT_TRUE(first.isManaged());
  EXPECT_FLOAT_EQ(first.playbackRate, 1.0f);
  EXPECT_TRUE(first.chapterTrack);
  EXPECT_EQ(getPlayerSettings().storeRow, first.storeRow);
  EXPECT_EQ(store::Store::open()->objects<PlayerSettings>().size(), 1u);
}

TEST_F(PlayerSettingsTest, LastOfSeveralStoredIsTheOne) {
  PlayerSettings slow, fast;
  slow.playbackRate = 0.75f;
  fast.playbackRate = 1.5f;
  // With two records added in one write, getPlayerSettings takes the last one added, here the 1.5
  // rate.
  store::Store::open()->write([&](store::Transaction& tx) {
    tx.add(slow);
    tx.add(fast);
  });
  EXPECT_FLOAT_EQ(getPlayerSettings().playbackRate, 1.5f);
}

}  // namespace
}  // namespace ltv::test
