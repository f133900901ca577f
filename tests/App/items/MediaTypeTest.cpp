/*
 * Tests MediaType's lenient JSON decoding. Any malformed key falls back to null, an empty array or
 * a default, and the object as a whole never fails; only a document that is not an object throws
 * DecodeError. Encoding always writes the same twelve keys in a fixed order, and the book and
 * podcast fixtures decode, encode and decode again to an equal value.
 */
#include <gtest/gtest.h>

#include "App/Shared/records/MediaType.hpp"
#include "tests/App/items/RecordCases.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;

// One bad element empties the whole list (tags, audioFiles, chapters, tracks, episodes) rather
// than being dropped alone. Metadata without title or explicit becomes null as a whole. A
// whole-number duration re-encodes as a double, 8055.0. A size that is fractional or given as text
// becomes null. autoDownloadEpisodes keeps false but turns text into null.
TEST(MediaType, DecodingRulesNeverFailAnObject) {
  expectKeyRules<MediaType>(
      fixture("book-item.json")["media"],
      {
          {"LibraryItemIdNumber", "/libraryItemId", 7, writes("/libraryItemId", nullptr)},
          {"MetadataWithoutTitle", "/metadata/title", kMissing, writes("/metadata", nullptr)},
          {"MetadataWithoutExplicit", "/metadata/explicit", kMissing, writes("/metadata", nullptr)},
          {"CoverPathNumber", "/coverPath", 1, writes("/coverPath", nullptr)},
          {"OneTagNotText", "/tags/1", 3, writes("/tags", Json::array())},
          {"OneAudioFileWithoutIno", "/audioFiles/2/ino", kMissing, writes("/audioFiles", Json::array())},
          {"EbookWithoutMetadata", "/ebookFile/metadata", kMissing, writes("/ebookFile", nullptr)},
          {"OneChapterWithNullEnd", "/chapters/2/end", nullptr, writes("/chapters", Json::array())},
          {"OneTrackWithoutMimeType", "/tracks/0/mimeType", kMissing, writes("/tracks", Json::array())},
          {"TracksNull", "/tracks", nullptr, writes("/tracks", Json::array())},
          {"SizeWithFraction", "/size", 1.5, writes("/size", nullptr)},
          {"SizeText", "/size", "135019933", writes("/size", nullptr)},
          {"DurationWholeNumber", "/duration", 8055, writes("/duration", 8055.0)},
          {"EpisodesNotArray", "/episodes", "none", writes("/episodes", Json::array())},
          {"OneEpisodeWithoutTitle", "/episodes", Json::parse(R"([{"id":"a","title":"A"},{"id":"b"}])"),
           writes("/episodes", Json::array())},
          {"AutoDownloadText", "/autoDownloadEpisodes", "yes", writes("/autoDownloadEpisodes", nullptr)},
          {"AutoDownloadFalse", "/autoDownloadEpisodes", false, writes("/autoDownloadEpisodes", false)},
      });
}

TEST(MediaType, EmptyObjectGivesTheDefaultsAndOnlyNonObjectsFail) {
  // An empty object decodes to exactly the default-constructed value, which needs MediaType's
  // operator==.
  EXPECT_EQ(decodeJson<MediaType>(Json::object()), MediaType{});
  EXPECT_EQ(encodeJson(MediaType{}).dump(),
            R"({"libraryItemId":null,"metadata":null,"coverPath":null,"tags":[],"audioFiles":[],)"
            R"("ebookFile":null,"chapters":[],"tracks":[],"size":null,"duration":null,"episodes":[],)"
            R"("autoDownloadEpisodes":null})");
  // Arrays, null, strings and numbers all throw DecodeError; only an object decodes.
  for (const char* text : {"[]", "null", "\"media\"", "12"})
    EXPECT_THROW(decodeJson<MediaType>(Json::parse(text)), store::DecodeError) << text;
}

TEST(MediaType, BookAndPodcastMediaSurviveARoundTrip) {
  const std::vector<std::string> keys{"libraryItemId", "metadata",  "coverPath", "tags",
                                      "audioFiles",    "ebookFile", "chapters",  "tracks",
                                      "size",          "duration",  "episodes",  "autoDownloadEpisodes"};
  auto book = decodeJson<MediaType>(fixture("book-item.json")["media"]);
  auto podcast = decodeJson<MediaType>(fixture("podcast-item.json")["media"]);
  // The book fixture has three tracks, no episodes and an epub ebook. The podcast fixture has
  // three episodes, no tracks and auto-download on.
  EXPECT_EQ(book.tracks.size(), 3u);
  EXPECT_TRUE(book.episodes.empty());
  ASSERT_TRUE(book.ebookFile);
  EXPECT_EQ(book.ebookFile->ebookFormat, "epub");
  EXPECT_EQ(podcast.episodes.size(), 3u);
  EXPECT_TRUE(podcast.tracks.empty());
  EXPECT_EQ(podcast.autoDownloadEpisodes, true);
  // Iterates through pointers so neither decoded value is copied; the round trip must give back an
  // equal MediaType.
  for (const auto* media : {&book, &podcast}) {
    Json encoded = encodeJson(*media);
    EXPECT_EQ(keysOf(encoded), keys);
    EXPECT_EQ(decodeJson<MediaType>(encoded), *media);
  }
}

}  // namespace
}  // namespace ltv::test
