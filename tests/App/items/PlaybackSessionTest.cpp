/*
 * Tests PlaybackSession's JSON coding and its helpers. Decoding is strict: most malformed keys,
 * nested ones included, fail the whole session, and only some keys may be null or missing.
 * Encoding writes 25 keys in a fixed order, several of them made at encoding time: mediaPlayer,
 * deviceInfo (from the device as it is then), isLocal and localMediaProgressId. currentChapter,
 * totalDuration and localMediaProgressId are checked on hand-built sessions, and a non-finite time
 * must fail encoding. The DeviceValues member lets a test remove device values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "App/Shared/records/PlaybackSession.hpp"
#include "tests/App/items/RecordCases.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/DeviceValues.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;

// The fixture is parsed once per process and returned by const reference, so tests copy it before
// changing anything.
const Json& serverSession() {
  static const Json document = fixture("playback-session.json");
  return document;
}

class PlaybackSessionTest : public testing::Test {
 protected:
  AppEnvironment env;
  DeviceValues device;
};

// Unlike MediaType, a malformed nested value, such as a chapter without start or a track without
// mimeType, fails the whole session. userId may be null but not a number. mediaPlayer, isLocal and
// localMediaProgressId are never read: they re-encode as "AVPlayer", false and null for this
// server session.
TEST_F(PlaybackSessionTest, DecodingRules) {
  const Json localItem = fixture("local-book-item.json");
  expectKeyRules<PlaybackSession>(
      serverSession(),
      {
          {"IdMissing", "/id", kMissing, fails()},
          {"IdNumber", "/id", 7, fails()},
          {"MediaTypeNull", "/mediaType", nullptr, fails()},
          {"UserIdNull", "/userId", nullptr, writes("/userId", nullptr)},
          {"UserIdNumber", "/userId", 4, fails()},
          {"EpisodeIdText", "/episodeId", "ep_9", writes("/episodeId", "ep_9")},
          {"DisplayTitleNumber", "/displayTitle", 5, fails()},
          {"CoverPathMissing", "/coverPath", kMissing, writes("/coverPath", nullptr)},
          {"MediaMetadataNull", "/mediaMetadata", nullptr, writes("/mediaMetadata", nullptr)},
          {"MediaMetadataWithoutTitle", "/mediaMetadata/title", kMissing, fails()},
          {"ChaptersMissing", "/chapters", kMissing, writes("/chapters", Json::array())},
          {"ChaptersNull", "/chapters", nullptr, writes("/chapters", Json::array())},
          {"ChaptersNotArray", "/chapters", Json::object(), fails()},
          {"OneChapterWithoutStart", "/chapters/2/start", kMissing, fails()},
          {"AudioTracksNull", "/audioTracks", nullptr, writes("/audioTracks", Json::array())},
          {"OneTrackWithoutMimeType", "/audioTracks/1/mimeType", kMissing, fails()},
          {"DurationText", "/duration", "8055.292", fails()},
          {"DurationWholeNumber", "/duration", 8055, writes("/duration", 8055.0)},
          {"PlayMethodMissing", "/playMethod", kMissing, fails()},
          {"PlayMethodWithFraction", "/playMethod", 1.5, fails()},
          {"StartedAtNull", "/startedAt", nullptr, writes("/startedAt", nullptr)},
          {"UpdatedAtText", "/updatedAt", "1712345678901", fails()},
          {"TimeListeningNull", "/timeListening", nullptr, fails()},
          {"CurrentTimeMissing", "/currentTime", kMissing, fails()},
          {"LibraryItemNull", "/libraryItem", nullptr, writes("/libraryItem", nullptr)},
          {"LibraryItemWithoutId", "/libraryItem/id", kMissing, fails()},
          {"LocalLibraryItemNotObject", "/localLibraryItem", "local_1", fails()},
          {"ServerAddressNumber", "/serverAddress", 443, fails()},
          {"ServerConnectionText", "/serverConnectionConfigId", "c1", writes("/serverConnectionConfigId", "c1")},
          {"MediaPlayerIsNotRead", "/mediaPlayer", 3, writes("/mediaPlayer", "AVPlayer")},
          {"IsLocalIsNotRead", "/isLocal", true, writes("/isLocal", false)},
          {"ProgressIdIsNotRead", "/localMediaProgressId", "local_1", writes("/localMediaProgressId", nullptr)},
      });
}

TEST_F(PlaybackSessionTest, EncodesTwentyFiveKeysInOrder) {
  // The session is decoded from the server fixture and encoded again, so the key list shows the
  // encoder's own order.
  const Json encoded = encodeJson(decodeJson<PlaybackSession>(serverSession()));
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"id",
                                                       "userId",
                                                       "libraryItemId",
                                                       "episodeId",
                                                       "mediaType",
                                                       "mediaMetadata",
                                                       "chapters",
                                                       "displayTitle",
                                                       "displayAuthor",
                                                       "coverPath",
                                                       "duration",
                                                       "playMethod",
                                                       "mediaPlayer",
                                                       "deviceInfo",
                                                       "startedAt",
                                                       "updatedAt",
                                                       "timeListening",
                                                       "audioTracks",
                                                       "currentTime",
                                                       "libraryItem",
                                                       "localLibraryItem",
                                                       "serverConnectionConfigId",
                                                       "serverAddress",
                                                       "isLocal",
                                                       "localMediaProgressId"}));
  EXPECT_EQ(encoded["mediaPlayer"], "AVPlayer");
  // The nested libraryItem is coded by LibraryItem's own rules: it equals that document decoded
  // and encoded on its own.
  EXPECT_EQ(encoded["libraryItem"], encodeJson(decodeJson<LibraryItem>(serverSession()["libraryItem"])));
  EXPECT_EQ(encoded["isLocal"], false);
  EXPECT_EQ(encoded["localMediaProgressId"], nullptr);
}

// deviceInfo always has these four keys. deviceId and model come from the sys functions,
// manufacturer is the constant "Apple", and clientVersion is DeviceValues::kVersion.
TEST_F(PlaybackSessionTest, DeviceInfoHasExactlyFourKeysWithNullForMissingValues) {
  const PlaybackSession session = decodeJson<PlaybackSession>(serverSession());
  const Json full = encodeJson(session)["deviceInfo"];
  EXPECT_EQ(keysOf(full), (std::vector<std::string>{"deviceId", "manufacturer", "model", "clientVersion"}));
  EXPECT_EQ(full["deviceId"], sys::vendorIdentifier().value());
  EXPECT_EQ(full["manufacturer"], "Apple");
  EXPECT_EQ(full["model"], sys::machineModel().value());
  EXPECT_EQ(full["clientVersion"], DeviceValues::kVersion);

  // Made at each encoding: the device of that moment.
  device.withoutMachineId();
  // Once the machine id and the version are removed, encoding the same session again gives null
  // for those two keys and leaves the others unchanged.
  device.withoutVersion();
  Json bare = full;
  bare["deviceId"] = nullptr;
  bare["clientVersion"] = nullptr;
  EXPECT_EQ(encodeJson(session)["deviceInfo"], bare);
}

// isActiveSession and serverUpdatedAt are not taken from the document: decoding always sets them
// to true and 0.
TEST_F(PlaybackSessionTest, DecodedSessionIsActiveAndNeverReported) {
  Json document = serverSession();
  document["isActiveSession"] = false;
  document["serverUpdatedAt"] = 1712345678901.0;
  const auto session = decodeJson<PlaybackSession>(document);
  EXPECT_TRUE(session.isActiveSession);
  EXPECT_EQ(session.serverUpdatedAt, 0);
  EXPECT_EQ(session.audioTracks.size(), 3u);
  EXPECT_EQ(session.chapters.size(), 4u);
}

// localMediaProgressId is the local item's id, with "-" and the episode id added when an episode
// is set, so "local_X" and "E" give "local_X-E". With no local item it is absent, even when there
// is an episode. The isLocal key records whether a local item is present.
TEST_F(PlaybackSessionTest, LocalMediaProgressIdAndTheIsLocalKey) {
  LocalLibraryItem item;
  item.id = "local_X";
  struct Case {
    const char* name;
    std::optional<LocalLibraryItem> local;
    std::optional<std::string> episodeId;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{"Episode", item, "E", "local_X-E"}, Case{"WholeItem", item, std::nullopt, "local_X"},
                        Case{"ServerSession", std::nullopt, "E", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    PlaybackSession session;
    session.localLibraryItem = c.local;
    session.episodeId = c.episodeId;
    EXPECT_EQ(session.localMediaProgressId(), c.expected);
    const Json encoded = encodeJson(session);
    EXPECT_EQ(encoded["localMediaProgressId"], c.expected ? Json(*c.expected) : Json(nullptr));
    EXPECT_EQ(encoded["isLocal"], c.local.has_value());
  }
}

// Chapters are half-open ranges: 100 belongs to the second chapter and 250 to none. Negative times
// and NaN match no chapter.
TEST_F(PlaybackSessionTest, CurrentChapterHoldsItsStartButNotItsEnd) {
  PlaybackSession session;
  session.chapters = {Chapter{0, 0, 100, "One"}, Chapter{1, 100, 250, "Two"}};
  struct Case {
    double time;
    std::optional<std::int64_t> chapterId;
  };
  for (const Case& c : {Case{0, 0}, Case{99.999, 0}, Case{100, 1}, Case{249.5, 1}, Case{250, std::nullopt},
                        Case{-1, std::nullopt}, Case{std::nan(""), std::nullopt}}) {
    SCOPED_TRACE(c.time);
    session.currentTime = c.time;
    auto chapter = session.currentChapter();
    EXPECT_EQ(chapter ? std::optional(chapter->id) : std::nullopt, c.chapterId);
  }
}

// With no tracks the total is 0; otherwise it is the sum, 60.5 + 120.25 = 180.75.
TEST_F(PlaybackSessionTest, TotalDurationSumsTheTracks) {
  PlaybackSession session;
  EXPECT_EQ(session.totalDuration(), 0);
  AudioTrack first, second;
  first.duration = 60.5;
  second.duration = 120.25;
  session.audioTracks = {first, second};
  EXPECT_EQ(session.totalDuration(), 180.75);
}

// JSON cannot hold infinity, so encoding throws EncodeError instead of writing a value.
TEST_F(PlaybackSessionTest, NonFiniteTimeDoesNotEncode) {
  PlaybackSession session;
  session.currentTime = std::numeric_limits<double>::infinity();
  EXPECT_THROW(encodeJson(session), store::EncodeError);
}

}  // namespace
}  // namespace ltv::test
