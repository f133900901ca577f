/*
 * Checks how Metadata and its Author entries are decoded from the sample server document, how
 * authorDisplayName picks a name, and what encoding writes back. Each decoding rule alters one
 * key. The checks show that a wrongly typed optional field becomes empty, that one bad element
 * empties a whole list, and that the description key fills the desc field. The round trips fix the
 * encoded key order, which writes description rather than desc, and show that decoding the encoded
 * form gives an equal record.
 */
#include <gtest/gtest.h>

#include "App/Shared/records/Author.hpp"
#include "App/Shared/records/Metadata.hpp"
#include "tests/App/records/SampleDocuments.hpp"
#include "tests/support/RecordTestSupport.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;

TEST(MetadataCoding, DecodingRules) {
  using V = std::vector<std::string>;
  expectDecodeRules<Metadata>(
      metadataDocument(),
      {
          {"TitleMissing", "/title", kMissing, {}},
          {"TitleNull", "/title", nullptr, {}},
          {"ExplicitMissing", "/explicit", kMissing, {}},
          {"ExplicitAsText", "/explicit", "false", {}},
          {"SubtitleOfAnotherType", "/subtitle", 3, [](const Metadata& m) { EXPECT_FALSE(m.subtitle); }},
          {"PublishedYearAsNumber", "/publishedYear", 2019, [](const Metadata& m) { EXPECT_FALSE(m.publishedYear); }},
          {"DescriptionReadIntoDesc", "/description", "Told twice.",
           [](const Metadata& m) { EXPECT_EQ(m.desc, "Told twice."); }},
          {"DescKeyIgnored", "/desc", "Not this.",
           [](const Metadata& m) { EXPECT_EQ(m.desc, "Two friends walk across a continent."); }},
          {"NarratorsInOrder", "/narrators", Json::array({"b", "a"}),
           [](const Metadata& m) {
             // The order given in the array is kept, not sorted.
             EXPECT_EQ(m.narrators, (V{"b", "a"}));
           }},
          {"NarratorsWithNull", "/narrators", Json::array({"a", nullptr}),
           [](const Metadata& m) { EXPECT_TRUE(m.narrators.empty()); }},
          {"GenresNotAnArray", "/genres", "Travel", [](const Metadata& m) { EXPECT_TRUE(m.genres.empty()); }},
          {"AuthorLacksName", "/authors/1/name", kMissing,
           [](const Metadata& m) {
             // One author without a name empties the whole author list instead of failing the
             // record, since title still decodes.
             EXPECT_TRUE(m.authors.empty());
             EXPECT_EQ(m.title, "The Long Road");
           }},
          {"AuthorNameNull", "/authorName", nullptr, [](const Metadata& m) { EXPECT_FALSE(m.authorName); }},
      });
  // Only title and explicit are given, and every other field must equal its default in the decoded
  // record.
  Metadata minimal = decodeJson<Metadata>(Json{{"title", "T"}, {"explicit", true}});
  Metadata expected;
  expected.title = "T";
  expected.explicit_ = true;
  EXPECT_EQ(minimal, expected);
}

TEST(AuthorCoding, DecodingRules) {
  expectDecodeRules<Author>(authorDocument(), {
                                                  {"IdMissing", "/id", kMissing, {}},
                                                  {"NameNull", "/name", nullptr, {}},
                                                  {"NameOfAnotherType", "/name", Json::array(), {}},
                                                  {"CoverPathOfAnotherType", "/coverPath", 1,
                                                   [](const Author& a) { EXPECT_FALSE(a.coverPath); }},
                                              });
  // Without coverPath the author decodes with no cover, and encoding writes that as null rather
  // than leaving the key out.
  Author bare = decodeJson<Author>(Json{{"id", "a1"}, {"name", "N"}});
  EXPECT_FALSE(bare.coverPath);
  EXPECT_EQ(encodeJson(bare).dump(), R"({"id":"a1","name":"N","coverPath":null})");
}

TEST(Metadata, AuthorDisplayName) {
  struct Case {
    std::optional<std::string> authorName, author;
    std::string expected;
  };
  // authorName wins whenever it is set, even to an empty string. author is used only when
  // authorName is absent, and "Unknown" only when both are absent.
  const std::vector<Case> cases = {
      {"A B", "C D", "A B"},
      {std::nullopt, "C D", "C D"},
      {"", "C D", ""},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, "Unknown"},
  };
  for (const auto& c : cases) {
    Metadata m;
    // Every case has a listed author, yet "Listed Author" never appears among the expected names.
    m.authors = {Author{"a1", "Listed Author", {}}};
    m.authorName = c.authorName;
    m.author = c.author;
    EXPECT_EQ(m.authorDisplayName(), c.expected);
  }
}

TEST(MetadataRoundTrip, ServerDocumentKeepsEveryField) {
  Metadata m = decodeJson<Metadata>(metadataDocument());
  ASSERT_EQ(m.authors.size(), 2u);
  EXPECT_EQ(m.authors[0].name, "Jane Doe");
  EXPECT_FALSE(m.authors[1].coverPath);
  // publishedYear stays the text "2019" as sent; the PublishedYearAsNumber rule shows that a
  // number there leaves it empty.
  EXPECT_EQ(m.publishedYear, "2019");
  EXPECT_FALSE(m.publishedDate);

  Json encoded = encodeJson(m);
  // Keys come out in declaration order, with description in place of the field name desc.
  // titleIgnorePrefix and series from the document are dropped.
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"title", "subtitle", "authors", "author", "narrators", "genres",
                                                       "publishedYear", "publishedDate", "publisher", "description",
                                                       "isbn", "asin", "language", "explicit", "authorName",
                                                       "authorNameLF", "narratorName", "seriesName", "feedUrl"}));
  EXPECT_EQ(keysOf(encoded["authors"][0]), (std::vector<std::string>{"id", "name", "coverPath"}));
  // The field explicit_ is written under the JSON key explicit.
  EXPECT_EQ(encoded["explicit"], false);
  EXPECT_EQ(decodeJson<Metadata>(encoded), m);
}

TEST(MetadataRoundTrip, DefaultRecordWritesNullsAndEmptyArrays) {
  Metadata m;
  // A default record has the title "Unknown" and no author fields, so the display name falls
  // through to "Unknown" as well.
  EXPECT_EQ(m.authorDisplayName(), "Unknown");
  Json encoded = encodeJson(m);
  // Lists are written as empty arrays, and optional text and optional fields are written as null.
  EXPECT_EQ(encoded.dump(),
            R"({"title":"Unknown","subtitle":null,"authors":[],"author":null,"narrators":[],"genres":[],)"
            R"("publishedYear":null,"publishedDate":null,"publisher":null,"description":null,"isbn":null,)"
            R"("asin":null,"language":null,"explicit":false,"authorName":null,"authorNameLF":null,)"
            R"("narratorName":null,"seriesName":null,"feedUrl":null})");
  EXPECT_EQ(decodeJson<Metadata>(encoded), m);
}

}  // namespace
}  // namespace ltv::test
