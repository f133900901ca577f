/*
 * Tests the generic record helpers: toDictionary and jsonCopy, which encode through a record
 * type's fields, and getJson, which decodes a plugin call argument. It also tests detached copies,
 * which no longer depend on a store, and addOrUpdate and deleteStoredObject inside write
 * transactions. LogEntry serves as the ordinary stored record. Reading, an embedded type whose
 * optional note is still coded as Required, supplies the cases that fail to encode or decode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "App/Shared/records/LogEntry.hpp"
#include "App/Shared/util/Extensions.hpp"
#include "platform/store/Fields.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"

namespace ltv::test {
namespace {

using store::Coding;
using store::Kind;
using store::Transaction;

// A note that does not decode again when absent, as a record without a required nested part.
struct Reading {
  double value = 0;
  std::optional<std::string> note;
  // Both fields use Coding::Required, so a NaN value cannot be encoded and a Reading without a
  // note cannot come back through JSON.
  static const store::RecordType<Reading>& recordType() {
    static const store::RecordType<Reading> type{"Reading",
                                                 Kind::Embedded,
                                                 {
                                                     store::field("value", &Reading::value, Coding::Required),
                                                     store::field("note", &Reading::note, Coding::Required),
                                                 }};
    return type;
  }
};

// Sets every field except id, so keys and values are known; id stays as LogEntry sets it.
LogEntry entry(const std::string& message, std::int64_t timestamp = 1) {
  LogEntry e;
  e.tag = "Test.cpp";
  e.level = "info";
  e.message = message;
  e.timestamp = timestamp;
  return e;
}

// Wraps options in a plugin call whose answer handler does nothing, since these tests only read
// arguments.
shell::PluginCall callWith(Json options) {
  return shell::PluginCall("1", "method", std::move(options), [](const shell::CallAnswer&) {});
}

bool logged(const LogCapture& log, const std::string& text) {
  for (const auto& r : log.records())
    if (r.text == text) return true;
  return false;
}

class ExtensionsTest : public testing::Test {
 protected:
  AppEnvironment env;
};

// Keys come out in the record type's field order. An empty optional throws NotADictionary with an
// empty message, and a NaN in a Required double throws EncodeError.
TEST_F(ExtensionsTest, ToDictionaryHasTheJsonKeysOrFails) {
  auto dictionary = toDictionary(entry("hi"));
  std::vector<std::string> keys;
  for (const auto& item : dictionary.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tag", "level", "message", "timestamp"}));
  EXPECT_EQ(dictionary["message"], "hi");

  try {
    toDictionary(std::optional<LogEntry>());
    ADD_FAILURE() << "an absent record has no dictionary";
  } catch (const NotADictionary& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_THROW(toDictionary(Reading{NAN, "x"}), store::EncodeError);
}

// A missing entry key and a non-object entry both give nullopt without logging. An object lacking
// timestamp fails to decode and logs the failure. The full dictionary decodes back to the original
// message.
TEST_F(ExtensionsTest, GetJsonDecodesTheObjectArgument) {
  const Json good = toDictionary(entry("from the call"));
  Json lacking = good;
  lacking.erase("timestamp");
  struct Case {
    const char* name;
    Json options;
    bool decodes;
    bool logs;
  };
  const std::vector<Case> cases = {
      {"missing key", Json::object(), false, false},
      {"not an object", {{"entry", "text"}}, false, false},
      {"lacks a required key", {{"entry", lacking}}, false, true},
      {"decodes", {{"entry", good}}, true, false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto decoded = getJson<LogEntry>(callWith(c.options), "entry");
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
    EXPECT_EQ(logged(log, "[Extensions.cpp] Failed to get json for entry"), c.logs) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->message, "from the call");
    }
  }
}

// The copies are unmanaged and still readable on another thread after idle connections close.
// Editing a copy leaves the stored message unchanged.
TEST_F(ExtensionsTest, DetachedCopiesOutliveTheStoreAndStayApart) {
  auto original = entry("kept");
  store::Store::open()->write([&](Transaction& tx) { tx.add(original); });
  auto copies = detached(store::Store::open()->objects<LogEntry>());
  store::Store::closeIdleConnections();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies[0].isManaged());

  std::string seenElsewhere;
  std::thread([&] { seenElsewhere = copies[0].id + " " + copies[0].message; }).join();
  EXPECT_EQ(seenElsewhere, original.id + " kept");

  copies[0].message = "changed";
  EXPECT_EQ(store::Store::open()->first<LogEntry>()->message, "kept");
}

// jsonCopy of a stored entry gives an unmanaged object with the same id and timestamp. For
// Reading, a missing note makes the round trip yield nothing, while a present note succeeds.
TEST_F(ExtensionsTest, JsonCopyIsUnmanagedOrNone) {
  auto original = entry("copied", 42);
  store::Store::open()->write([&](Transaction& tx) { tx.add(original); });
  auto copy = jsonCopy(original);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->isManaged());
  EXPECT_EQ(copy->id, original.id);
  EXPECT_EQ(copy->timestamp, 42);

  EXPECT_FALSE(jsonCopy(Reading{1.5, std::nullopt}));
  EXPECT_TRUE(jsonCopy(Reading{1.5, "n"}));
}

// addOrUpdate with an existing id replaces that record in place, so two records remain. Deleting
// an entry that was never stored is allowed and removes nothing. Deleting the fetched first record
// leaves only other.
TEST_F(ExtensionsTest, AddOrUpdateAndDeleteStoredObject) {
  auto store = store::Store::open();
  auto first = entry("first");
  auto other = entry("other");
  store->write([&](Transaction& tx) {
    addOrUpdate(tx, first);
    addOrUpdate(tx, other);
  });
  auto again = entry("replaced");
  again.id = first.id;
  store->write([&](Transaction& tx) { addOrUpdate(tx, again); });
  auto stored = store->objects<LogEntry>();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(store->object<LogEntry>(first.id)->message, "replaced");

  store->write([&](Transaction& tx) {
    deleteStoredObject(tx, entry("never stored"));
    deleteStoredObject(tx, *store->object<LogEntry>(first.id));
  });
  stored = store->objects<LogEntry>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, other.id);
}

}  // namespace
}  // namespace ltv::test
