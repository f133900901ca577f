/*
 * Tests PluginCall's typed option getters, its treatment of missing options and its rule that only
 * one answer is ever delivered. Each call is built by callWith, which can collect every CallAnswer
 * the completion callback receives, so the tests can count the answers and read their fields.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/shell/PluginCall.hpp"

namespace ltv::shell {
namespace {

// 30.0 is a whole number written as a real. 1e19 and 18446744073709551615 both lie above the
// largest signed 64-bit value (about 9.22e18), and the tables expect getInt to refuse them.
const Json options = Json::parse(R"({"text": "a", "flag": true, "whole": 3, "real": 1.5, "wholeReal": 30.0,
                                     "huge": 1e19, "unsignedHuge": 18446744073709551615,
                                     "object": {"k": 1}, "list": [1], "nothing": null})");

// With a null pointer the answers are discarded; otherwise each one is appended to the vector the
// caller owns.
PluginCall callWith(const Json& callOptions, std::vector<CallAnswer>* answers = nullptr) {
  return PluginCall("7", "method", callOptions, [answers](const CallAnswer& answer) {
    if (answers != nullptr) answers->push_back(answer);
  });
}

TEST(PluginCallTest, GettersAnswerOnlyForTheirOwnType) {
  struct Case {
    const char* key;
    bool text, boolean, number, object, array;
    // Defaults to false, so only the rows that spell out a seventh value expect getInt to answer.
    bool whole = false;
  };
  const Case cases[] = {
      {"text", true, false, false, false, false},
      {"flag", false, true, false, false, false},
      {"whole", false, false, true, false, false, true},
      {"real", false, false, true, false, false},
      {"wholeReal", false, false, true, false, false, true},
      {"huge", false, false, true, false, false},
      {"unsignedHuge", false, false, true, false, false},
      {"object", false, false, false, true, false},
      {"list", false, false, false, false, true},
      {"nothing", false, false, false, false, false},
      {"absent", false, false, false, false, false},
  };
  PluginCall call = callWith(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A getter returns an empty optional for a value of another type instead of converting it; for
    // example, the boolean "flag" reads as no string and no number.
    EXPECT_EQ(call.getString(c.key).has_value(), c.text);
    EXPECT_EQ(call.getBool(c.key).has_value(), c.boolean);
    // getInt answers for 3 and 30.0 but not for 1.5, 1e19 or 18446744073709551615, as the table
    // sets out.
    EXPECT_EQ(call.getInt(c.key).has_value(), c.whole);
    // getFloat and getDouble accept every number, including the two beyond the 64-bit integer
    // range.
    EXPECT_EQ(call.getFloat(c.key).has_value(), c.number);
    EXPECT_EQ(call.getDouble(c.key).has_value(), c.number);
    EXPECT_EQ(call.getObject(c.key).has_value(), c.object);
    EXPECT_EQ(call.getArray(c.key).has_value(), c.array);
  }
}

TEST(PluginCallTest, GettersReadTheValues) {
  PluginCall call = callWith(options);
  EXPECT_EQ(call.getString("text"), "a");
  EXPECT_EQ(call.getBool("flag"), true);
  EXPECT_EQ(call.getInt("whole"), 3);
  // 30.0 comes back from getInt as 30.
  EXPECT_EQ(call.getInt("wholeReal"), 30);
  EXPECT_EQ(call.getFloat("real"), 1.5f);
  EXPECT_EQ(call.getDouble("whole"), 3.0);
  EXPECT_EQ(call.getObject("object"), Json::parse(R"({"k": 1})"));
  EXPECT_EQ(call.getArray("list"), Json::parse("[1]"));
  // With a fallback the getter returns a plain value, and a value of the wrong type gives the
  // fallback: "flag" read as a string gives "fallback", and "text" read as a bool gives false.
  EXPECT_EQ(call.getString("flag", "fallback"), "fallback");
  EXPECT_FALSE(call.getBool("text", false));
}

TEST(PluginCallTest, AbsentOptionsReadAsAnEmptyObject) {
  // A null Json as options reads back as an empty object, and its keys are all absent.
  PluginCall call = callWith(Json());
  EXPECT_EQ(call.options(), Json::object());
  EXPECT_FALSE(call.getString("text"));
}

TEST(PluginCallTest, OnlyTheFirstAnswerCountsAcrossCopies) {
  std::vector<CallAnswer> answers;
  PluginCall call = callWith(Json::object(), &answers);
  // A copy shares its answered state with the original: once kept resolves, call reports that it
  // is answered too.
  PluginCall kept = call;
  EXPECT_FALSE(call.isAnswered());
  kept.resolve(Json{{"a", 1}});
  // Later answers from either copy never reach the callback, so answers keeps one entry.
  call.reject("too late", "100");
  call.resolve();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(call.isAnswered());
  EXPECT_TRUE(answers[0].resolved);
  EXPECT_EQ(answers[0].data, (Json{{"a", 1}}));
}

TEST(PluginCallTest, RejectionKeepsTheErrorApartFromTheMessage) {
  std::vector<CallAnswer> answers;
  std::runtime_error cause("disk full");
  // The cause's what() text goes to errorDescription, the message and code stay as given, and a
  // rejection carries no data.
  callWith(Json::object(), &answers).reject("Failed to clear logs", "100", &cause);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].resolved);
  EXPECT_EQ(answers[0].message, "Failed to clear logs");
  EXPECT_EQ(answers[0].code, "100");
  EXPECT_EQ(answers[0].errorDescription, "disk full");
  EXPECT_FALSE(answers[0].data);
}

}  // namespace
}  // namespace ltv::shell
