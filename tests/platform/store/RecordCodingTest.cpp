/*
 * Tests how records turn into JSON trees and back, following each field's Coding. Required keys
 * fail decoding when they are missing, null, of another type or an out-of-range integer. Tolerant
 * keys fall back to the record's default, and PresentOrAbsent keys allow missing or null but
 * nothing else. It also checks that the text written directly from a record equals the dump of its
 * tree, down to failing on the same input that is not UTF-8. The order of the schema's properties
 * is checked as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/platform/store/SampleRecords.hpp"

namespace ltv::store::sample {
namespace {

// A complete, valid Note body; each decode case changes exactly one key of it.
Json base() {
  return Json::parse(R"({"id":"n1","count":3,"tag":"t","label":"l",
                         "marks":[{"title":"a","at":1.5}],"main":{"title":"m","at":0},
                         "flag":false,"group":"g"})");
}

// name becomes the instantiated test's name, and fails tells whether decodeJson must throw
// DecodeError.
struct DecodeCase {
  const char* name;
  const char* key;
  Json value;  // the key's value; a discarded value removes the key
  bool fails;
};

class DecodeRules : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRules, FollowTheKeysCoding) {
  const auto& c = GetParam();
  Json doc = base();
  // The discarded marker means "erase the key", so a missing key is tested apart from one set to
  // null.
  if (c.value.is_discarded()) doc.erase(c.key);
  else doc[c.key] = c.value;
  if (c.fails) {
    EXPECT_THROW(decodeJson<Note>(doc), DecodeError);
  } else {
    EXPECT_NO_THROW(decodeJson<Note>(doc));
  }
}

// A discarded value, which no parsed document contains, serves as the marker for a missing key.
const Json missing = Json(Json::value_t::discarded);

// count is Required: a whole double such as 3.0 is accepted, but 3.5, a string, null, or an
// integer past either end of the 64-bit range fails.
INSTANTIATE_TEST_SUITE_P(
    Keys, DecodeRules,
    testing::Values(
        DecodeCase{"RequiredMissing", "count", missing, true}, DecodeCase{"RequiredNull", "count", nullptr, true},
        DecodeCase{"RequiredOtherType", "count", "3", true}, DecodeCase{"IntegerWithFraction", "count", 3.5, true},
        DecodeCase{"IntegerWrittenAsWholeDouble", "count", 3.0, false},
        DecodeCase{"TolerantOtherType", "tag", 7, false},
        DecodeCase{"TolerantNestedFailure", "main", Json::parse(R"({"title":1})"), false},
        DecodeCase{"TolerantListBadElement", "marks", Json::parse(R"([{"title":"a","at":1},{"at":2}])"), false},
        DecodeCase{"PresentOrAbsentMissing", "label", missing, false},
        DecodeCase{"PresentOrAbsentNull", "label", nullptr, false},
        DecodeCase{"PresentOrAbsentOtherType", "label", 5, true}, DecodeCase{"RequiredIdOtherType", "id", 12, true},
        DecodeCase{"TolerantListElementOfAnotherType", "marks", Json::parse(R"([{"title":"a","at":1},5])"), false},
        // Integers at and just beyond the 64-bit range, as the parser hands them over.
        DecodeCase{"SmallestInteger", "count", Json::parse("-9223372036854775808"), false},
        DecodeCase{"BelowTheSmallestInteger", "count", Json::parse("-9223372036854775809"), true},
        DecodeCase{"LargestInteger", "count", Json::parse("9223372036854775807"), false},
        DecodeCase{"AboveTheLargestInteger", "count", Json::parse("9223372036854775808"), true},
        DecodeCase{"FarAboveTheLargestInteger", "count", Json::parse("18446744073709551616"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordCoding, TolerantFailuresLeaveDefaults) {
  Json doc = base();
  doc["tag"] = 7;
  doc["marks"] = Json::parse(R"([{"title":"a","at":1},{"at":2}])");
  doc["main"] = Json::parse(R"({"title":1})");
  doc.erase("flag");
  // tag becomes absent, marks empties, main becomes absent, and flag takes the default true; none
  // of these failures throws.
  Note n = decodeJson<Note>(doc);
  EXPECT_FALSE(n.tag);
  EXPECT_TRUE(n.marks.empty());  // one bad element empties the list
  EXPECT_FALSE(n.main);
  EXPECT_TRUE(n.flag);  // the record's default
}

TEST(RecordCoding, ListElementOfAnotherTypeEmptiesATolerantList) {
  Json doc = base();
  doc["marks"] = Json::parse(R"([{"title":"a","at":1},"b"])");
  EXPECT_TRUE(decodeJson<Note>(doc).marks.empty());
  doc["marks"] = Json::parse(R"([{"title":"a","at":1}])");
  EXPECT_EQ(decodeJson<Note>(doc).marks.size(), 1u);
}

TEST(RecordCoding, IntegersReadExactlyAtTheEdgesOfTheRange) {
  Json doc = base();
  doc["count"] = Json::parse("-9223372036854775808");
  EXPECT_EQ(decodeJson<Note>(doc).count, INT64_MIN);
  doc["count"] = Json::parse("9223372036854775807");
  EXPECT_EQ(decodeJson<Note>(doc).count, INT64_MAX);
  doc["count"] = Json::parse("-4611686018427387904.0");  // a whole double inside the range
  EXPECT_EQ(decodeJson<Note>(doc).count, -4611686018427387904);
}

TEST(RecordCoding, EncodesEveryKeyInTableOrder) {
  Note n;
  n.id = "n1";
  n._path = "a/b";
  // Only field and computed entries are written: _path and attachments are absent, and the
  // computed "path" gives "/abs/a/b" in their order.
  Json j = encodeJson(n);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "count", "tag", "label", "marks", "main", "path", "flag", "group"}));
  EXPECT_EQ(
      j.dump(),
      R"({"id":"n1","count":0,"tag":null,"label":null,"marks":[],"main":null,"path":"/abs/a/b","flag":true,"group":null})");
}

TEST(RecordCoding, RoundTripLosesComputedAndUncodedValues) {
  Note n = decodeJson<Note>(base());
  n._path = "x";
  // "path" is computed, so it is written but never decoded, and _path comes back empty.
  Note back = decodeJson<Note>(encodeJson(n));
  EXPECT_EQ(back.id, "n1");
  EXPECT_EQ(back.marks, n.marks);
  EXPECT_EQ(back.main, n.main);
  EXPECT_EQ(back._path, "");  // written as "path", never read back
}

// The body text written directly must be the text the body's tree gives: rows written before
// keep their checksums, and readers that pass the text on see the same bytes.
TEST(RecordCoding, BodyTextIsTheTextOfTheBody) {
  // The texts cover the empty text, escaped characters, control bytes with a NUL inside, and
  // multi-byte UTF-8; the length 14 keeps the bytes after the NUL.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" backslash \\ slash /",
                               "\b\f\n\r\t",
                               std::string("\x01\x1f\x7f nul\0inside", 14),
                               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA7"};
  const std::int64_t numbers[] = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                  std::numeric_limits<std::int64_t>::max()};
  for (const auto& text : texts) {
    for (const auto at : numbers) {
      Line line;
      line.text = text;
      line.at = at;
      // seen, note and level follow the sign of `at`, so across the four numbers each of them is
      // both present and absent, or true and false.
      line.seen = at > 0;
      line.note = at < 0 ? std::nullopt : std::optional(text);
      line.level = at == 0 ? std::nullopt : std::optional(-7);
      line.size = std::numeric_limits<std::uint32_t>::max();
      const auto& type = Line::recordType();
      // bodyText writes the body without building a tree; it must give the same bytes as dumping
      // the tree that toBody builds.
      EXPECT_EQ(type.bodyText(line, nullptr), type.toBody(line, nullptr).dump()) << testing::PrintToString(text);
    }
  }
}

TEST(RecordCoding, BodyTextOfTextThatIsNotUtf8FailsAsTheBodysDumpDoes) {
  // Each text is invalid UTF-8; the direct writer must fail with the same type_error that the
  // tree's dump throws.
  for (const char* bad : {"\xFF", "caf\xC3(", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    Line line;
    line.note = bad;
    const auto& type = Line::recordType();
    EXPECT_THROW(type.toBody(line, nullptr).dump(), Json::type_error) << testing::PrintToString(bad);
    EXPECT_THROW(type.bodyText(line, nullptr), Json::type_error) << testing::PrintToString(bad);
  }
}

TEST(RecordCoding, NonFiniteNumberFailsEncoding) {
  Note n;
  // A NaN inside an embedded Mark cannot be written as JSON, so encodeJson throws EncodeError.
  n.marks.push_back({"x", std::nan("")});
  EXPECT_THROW(encodeJson(n), EncodeError);
}

TEST(RecordCoding, NonObjectFailsDecoding) {
  EXPECT_THROW(decodeJson<Note>(Json::array()), DecodeError);
  EXPECT_THROW(decodeJson<Note>(Json("text")), DecodeError);
}

TEST(RecordCoding, SchemaListsStoredPropertiesInOrder) {
  // There are ten properties: the stored entries _path and attachments count, but the computed
  // "path" does not, so attachments is at index 9.
  const auto& props = Note::recordType().properties();
  ASSERT_EQ(props.size(), 10u);
  EXPECT_EQ(props[0].name, "id");
  EXPECT_TRUE(props[0].isPrimaryKey);
  EXPECT_EQ(props[4].name, "marks");
  EXPECT_TRUE(props[4].isList);
  EXPECT_EQ(props[4].objectType, "Mark");
  EXPECT_FALSE(props[4].isLink);
  EXPECT_EQ(props[6].name, "_path");
  EXPECT_TRUE(props[8].isIndexed);
  EXPECT_TRUE(props[9].isLink);
}

}  // namespace
}  // namespace ltv::store::sample
