/*
 * Tests PodcastEpisode's JSON coding against the episodes in podcast-item.json. Only id and title
 * are required. Other malformed keys become null or an empty array, and nested values fail only
 * themselves. The description is read from "description" into the desc field, and serverEpisodeId
 * is never read: encoding writes it as a copy of id.
 */
#include <gtest/gtest.h>

#include "App/Shared/records/PodcastEpisode.hpp"
#include "tests/App/items/RecordCases.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;

// The episode list is parsed once per process and shared by every test here.
const Json& episodes() {
  static const Json list = fixture("podcast-item.json")["media"]["episodes"];
  return list;
}

// An "index" that is fractional or an "episode" that is not text becomes null. One bad chapter
// empties the list. A "desc" key is ignored, so description keeps the fixture value. A given
// serverEpisodeId is overwritten by id.
TEST(PodcastEpisode, DecodingRules) {
  const Json& first = episodes()[0];
  expectKeyRules<PodcastEpisode>(
      first, {
                 {"IdMissing", "/id", kMissing, fails()},
                 {"IdNumber", "/id", 41, fails()},
                 {"TitleMissing", "/title", kMissing, fails()},
                 {"TitleNull", "/title", nullptr, fails()},
                 {"IndexWithFraction", "/index", 1.5, writes("/index", nullptr)},
                 {"EpisodeNumberNotText", "/episode", 41, writes("/episode", nullptr)},
                 {"EpisodeTypeNull", "/episodeType", nullptr, writes("/episodeType", nullptr)},
                 {"SubtitleNumber", "/subtitle", 3, writes("/subtitle", nullptr)},
                 {"DescriptionMissing", "/description", kMissing, writes("/description", nullptr)},
                 {"DescKeyIsNotRead", "/desc", "ignored", writes("/description", first["description"])},
                 {"AudioFileWithoutIno", "/audioFile/ino", kMissing, writes("/audioFile", nullptr)},
                 {"AudioTrackWithoutMimeType", "/audioTrack/mimeType", kMissing, writes("/audioTrack", nullptr)},
                 {"AudioTrackNotObject", "/audioTrack", Json::array(), writes("/audioTrack", nullptr)},
                 {"OneChapterWithoutStart", "/chapters/1/start", kMissing, writes("/chapters", Json::array())},
                 {"ChaptersNotArray", "/chapters", Json::object(), writes("/chapters", Json::array())},
                 {"DurationWholeNumber", "/duration", 3276, writes("/duration", 3276.0)},
                 {"DurationText", "/duration", "3276.8", writes("/duration", nullptr)},
                 {"SizeWithFraction", "/size", 1.5, writes("/size", nullptr)},
                 {"ServerEpisodeIdIsNotRead", "/serverEpisodeId", "ep_other", writes("/serverEpisodeId", first["id"])},
             });
}

TEST(PodcastEpisode, IdAndTitleAloneGiveAnEpisodeWithEveryOptionalAbsent) {
  // With only id and title, all thirteen keys are still written: optional ones as null, chapters
  // as [], and serverEpisodeId as the id "ep_1".
  auto episode = decodeJson<PodcastEpisode>(Json::parse(R"({"id": "ep_1", "title": "Pilot"})"));
  EXPECT_EQ(encodeJson(episode).dump(),
            R"({"id":"ep_1","index":null,"episode":null,"episodeType":null,"title":"Pilot",)"
            R"("subtitle":null,"description":null,"audioFile":null,"audioTrack":null,"chapters":[],)"
            R"("duration":null,"size":null,"serverEpisodeId":"ep_1"})");
  // A default-constructed episode has the title "Unknown", although decoding requires a title.
  EXPECT_EQ(PodcastEpisode{}.title, "Unknown");
}

TEST(PodcastEpisode, ServerEpisodesSurviveARoundTrip) {
  // Every fixture episode encodes the same thirteen keys in order, writes no "enclosure" key and
  // decodes back to an equal value.
  for (const auto& json : episodes()) {
    auto episode = decodeJson<PodcastEpisode>(json);
    Json encoded = encodeJson(episode);
    EXPECT_EQ(keysOf(encoded),
              (std::vector<std::string>{"id", "index", "episode", "episodeType", "title", "subtitle", "description",
                                        "audioFile", "audioTrack", "chapters", "duration", "size", "serverEpisodeId"}));
    EXPECT_EQ(encoded["serverEpisodeId"], json["id"]);
    EXPECT_FALSE(encoded.contains("enclosure"));
    EXPECT_EQ(decodeJson<PodcastEpisode>(encoded), episode);
  }
  auto first = decodeJson<PodcastEpisode>(episodes()[0]);
  // The decoded "description" text is held in desc.
  EXPECT_EQ(first.desc, episodes()[0]["description"].get<std::string>());
  EXPECT_EQ(first.chapters.size(), 3u);
  ASSERT_TRUE(first.audioTrack);
  EXPECT_EQ(first.audioTrack->mimeType, "audio/mpeg");
  // The third fixture episode decodes with no episode value.
  EXPECT_FALSE(decodeJson<PodcastEpisode>(episodes()[2]).episode);
}

}  // namespace
}  // namespace ltv::test
