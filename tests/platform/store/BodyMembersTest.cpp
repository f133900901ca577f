// Reading a body member by member: the values' texts as stored, and none for text that is not a
// compact object.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/store/BodyMembers.hpp"

namespace ltv::store {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Copies bodyMembers' result into plain name and text pairs so whole results compare with
// EXPECT_EQ; no result stays no result, apart from an empty list.
std::optional<Members> read(std::string_view body) {
  auto members = bodyMembers(body);
  if (!members) return std::nullopt;
  Members out;
  for (const auto& m : *members) out.emplace_back(m.name, m.value);
  return out;
}

TEST(BodyMembers, SplitsACompactObjectIntoItsValuesTexts) {
  // Strings holding brackets, braces, commas and escaped quotes check that text inside a string
  // never ends a member early.
  const Json nested = {{"list", Json::array({1, Json{{"close", "]}"}}, "\"[{"})}, {"empty", Json::object()}};
  const Json body = {{"id", "a,b}\"c\\"}, {"n", -1.5e-7},       {"flag", false},        {"none", nullptr},
                     {"nested", nested},  {"text", "\u00e9\n"}, {"list", Json::array()}};
  Members expected;
  // The expected pairs come from the same tree's items() and dump(), so each value text is exactly
  // what the compact dump wrote.
  for (const auto& [key, value] : body.items()) expected.emplace_back(key, value.dump());
  EXPECT_EQ(read(body.dump()), expected);
  // An empty object has a list of no members, not none.
  EXPECT_EQ(read("{}"), Members{});
}

TEST(BodyMembers, TextThatIsNotACompactObjectHasNone) {
  // Each text breaks the compact object form in a single way: whitespace, a trailing comma or
  // trailing bytes, a missing value or colon, an unclosed string or list, an escaped quote in a
  // name, or a top level that is not an object.
  for (const char* text : {"", "{", "[1]", "{\"a\":1 }", "{ \"a\":1}", "{\"a\":}", "{\"a\":1,}", "{\"a\"1}",
                           "{\"a\":\"open}", "{\"a\\\"b\":1}", "{\"a\":[1}", "{\"a\":1}x", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(bodyMembers(text));
  }
}

TEST(BodyMembers, ValuesAndMembersByName) {
  for (const Json& value : {Json("plain"), Json("with \"escapes\"\t"), Json(nullptr), Json(true), Json(false), Json(12),
                            Json(0.1), Json::array({1, "x"}), Json{{"k", "v"}}}) {
    SCOPED_TRACE(value.dump());
    // memberValue parses a value text back into the tree that dumped it, for every JSON kind.
    EXPECT_EQ(memberValue(value.dump()), value);
  }
  const auto members = bodyMembers(R"({"a":1,"b":"x"})");
  ASSERT_TRUE(members);
  // member finds a member by name and returns its value text with the quotes kept; an unknown name
  // gives none.
  EXPECT_EQ(member(*members, "b"), "\"x\"");
  EXPECT_FALSE(member(*members, "c"));
}

}  // namespace
}  // namespace ltv::store
