/*
 * Tests JSON decoding and encoding of three record types (audio tracks, audio files and chapters)
 * against entries from a book item fixture. For each type, a table of cases changes or removes one
 * key of a fixture entry and states whether decoding fails or what the encoded output holds at a
 * path. Round-trip tests decode every fixture entry, re-encode it, check which keys are written
 * and in what order, then decode again and compare. All tests read the same media object through
 * bookMedia.
 */
#include <gtest/gtest.h>

#include "App/Shared/records/AudioFile.hpp"
#include "App/Shared/records/AudioTrack.hpp"
#include "App/Shared/records/Chapter.hpp"
#include "tests/App/items/RecordCases.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;

// The function-local static is built on the first call and returned by reference, so every test
// shares one copy of the fixture's media.
const Json& bookMedia() {
  static const Json media = fixture("book-item.json")["media"];
  return media;
}

TEST(AudioTrack, DecodingRules) {
  // Per these cases, duration and mimeType are required with strict types, while a wrongly typed
  // optional key is written back as null instead of failing. An index given as a double is kept
  // only when it is whole and fits int64: 7.0 becomes 7, but 2.5 and 9.3e18 become null. Metadata
  // that lacks size is dropped entirely.
  expectKeyRules<AudioTrack>(bookMedia()["tracks"][1],
                             {
                                 {"DurationMissing", "/duration", kMissing, fails()},
                                 {"DurationNull", "/duration", nullptr, fails()},
                                 {"DurationText", "/duration", "3054.08", fails()},
                                 {"DurationWholeNumber", "/duration", 3054, writes("/duration", 3054.0)},
                                 {"MimeTypeMissing", "/mimeType", kMissing, fails()},
                                 {"MimeTypeNumber", "/mimeType", 1, fails()},
                                 {"MimeTypeEmpty", "/mimeType", "", writes("/mimeType", "")},
                                 {"StartOffsetText", "/startOffset", "2732.512", writes("/startOffset", nullptr)},
                                 {"IndexWithFraction", "/index", 2.5, writes("/index", nullptr)},
                                 {"IndexWholeDouble", "/index", 7.0, writes("/index", 7)},
                                 {"IndexBeyondInt64", "/index", 9.3e18, writes("/index", nullptr)},
                                 {"TitleNumber", "/title", 2, writes("/title", nullptr)},
                                 {"ContentUrlObject", "/contentUrl", Json::object(), writes("/contentUrl", nullptr)},
                                 {"MetadataWithoutSize", "/metadata/size", kMissing, writes("/metadata", nullptr)},
                                 {"MetadataNotObject", "/metadata", "02 - The Ice.mp3", writes("/metadata", nullptr)},
                                 {"LocalFileIdNumber", "/localFileId", 12, writes("/localFileId", nullptr)},
                                 {"LocalFileIdText", "/localFileId", "li_1_Zg==", writes("/localFileId", "li_1_Zg==")},
                                 {"ServerIndexText", "/serverIndex", "1", writes("/serverIndex", nullptr)},
                             });
}

TEST(AudioTrack, MinimalTrackWritesEveryKeyInOrder) {
  // A body holding only the two required keys still encodes all nine keys in a fixed order, with
  // the absent ones as null.
  auto track = decodeJson<AudioTrack>(Json::parse(R"({"duration": 12.5, "mimeType": "audio/mpeg"})"));
  EXPECT_EQ(encodeJson(track).dump(),
            R"({"index":null,"startOffset":null,"duration":12.5,"title":null,"contentUrl":null,)"
            R"("mimeType":"audio/mpeg","metadata":null,"localFileId":null,"serverIndex":null})");
  // A default track encodes duration 0.0 and an empty mimeType, and decoding that output gives an
  // equal track, so the defaults pass the required-key checks.
  EXPECT_EQ(encodeJson(AudioTrack{}).dump(),
            R"({"index":null,"startOffset":null,"duration":0.0,"title":null,"contentUrl":null,)"
            R"("mimeType":"","metadata":null,"localFileId":null,"serverIndex":null})");
  EXPECT_EQ(decodeJson<AudioTrack>(encodeJson(AudioTrack{})), AudioTrack{});
}

TEST(AudioTrack, ServerTracksSurviveARoundTripWithTheirLocalLinks) {
  for (const auto& json : bookMedia()["tracks"]) {
    auto track = decodeJson<AudioTrack>(json);
    // The local link fields are set before encoding so the round trip checks that they are written
    // and read back along with the server keys.
    track.localFileId = "6e1f0c4a_MDEubXAz";
    track.serverIndex = 0;
    Json encoded = encodeJson(track);
    EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"index", "startOffset", "duration", "title", "contentUrl",
                                                         "mimeType", "metadata", "localFileId", "serverIndex"}));
    EXPECT_FALSE(encoded.contains("codec"));  // unknown server keys are not kept
    EXPECT_EQ(decodeJson<AudioTrack>(encoded), track);
  }
}

TEST(AudioFile, DecodingRules) {
  // Here ino is the required key, and it must be text: a missing or numeric ino fails. A null or
  // text index becomes null, and metadata with no size, or with a text size, is dropped to null.
  expectKeyRules<AudioFile>(bookMedia()["audioFiles"][0],
                            {
                                {"InoMissing", "/ino", kMissing, fails()},
                                {"InoNumber", "/ino", 2883615, fails()},
                                {"IndexNull", "/index", nullptr, writes("/index", nullptr)},
                                {"IndexText", "/index", "1", writes("/index", nullptr)},
                                {"MetadataWithoutSize", "/metadata/size", kMissing, writes("/metadata", nullptr)},
                                {"MetadataSizeAsText", "/metadata/size", "45811234", writes("/metadata", nullptr)},
                                {"MetadataMissing", "/metadata", kMissing, writes("/metadata", nullptr)},
                            });
}

TEST(AudioFile, ServerFilesSurviveARoundTrip) {
  for (const auto& json : bookMedia()["audioFiles"]) {
    auto file = decodeJson<AudioFile>(json);
    Json encoded = encodeJson(file);
    EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"index", "ino", "metadata"}));
    EXPECT_EQ(decodeJson<AudioFile>(encoded), file);
  }
  // The third entry's size is checked as a concrete double, 38007712.0, in addition to the
  // equality checks after the round trip.
  auto third = decodeJson<AudioFile>(bookMedia()["audioFiles"][2]);
  ASSERT_TRUE(third.metadata);
  EXPECT_EQ(third.metadata->size, 38007712.0);
}

TEST(Chapter, DecodingRules) {
  // The chapter id must be integral, so 4.0 is written as 4 but 1.5 or text fails. This is unlike
  // a track index, which falls back to null. start and end are required numbers (2733 is written
  // as 2733.0), and title is optional.
  expectKeyRules<Chapter>(bookMedia()["chapters"][1],
                          {
                              {"IdMissing", "/id", kMissing, fails()},
                              {"IdWithFraction", "/id", 1.5, fails()},
                              {"IdWholeDouble", "/id", 4.0, writes("/id", 4)},
                              {"IdText", "/id", "1", fails()},
                              {"StartMissing", "/start", kMissing, fails()},
                              {"StartText", "/start", "1366.256", fails()},
                              {"EndNull", "/end", nullptr, fails()},
                              {"EndWholeNumber", "/end", 2733, writes("/end", 2733.0)},
                              {"TitleMissing", "/title", kMissing, writes("/title", nullptr)},
                              {"TitleNumber", "/title", 2, writes("/title", nullptr)},
                          });
}

TEST(Chapter, ServerChaptersSurviveARoundTrip) {
  for (const auto& json : bookMedia()["chapters"]) {
    auto chapter = decodeJson<Chapter>(json);
    Json encoded = encodeJson(chapter);
    // Exactly these four keys are written, in this order.
    EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"id", "start", "end", "title"}));
    EXPECT_EQ(decodeJson<Chapter>(encoded), chapter);
  }
}

}  // namespace
}  // namespace ltv::test
