/*
 * Tests the LibraryItem decoding rules and its round trips through JSON and the store. Required
 * keys fail to decode when missing, null or of another type. Timestamps must be whole numbers that
 * fit in int64. Tolerant keys decode bad input to null or an empty list, and one bad nested entry
 * empties the list that holds it. Two fixture documents, a book and a podcast, are decoded,
 * encoded in a fixed key order and written to the store, then compared field by field with
 * fieldsOf.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <tuple>

#include "App/Shared/records/LibraryItem.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/items/RecordCases.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;

// Every field but the store's row.
auto fieldsOf(const LibraryItem& i) {
  // std::tie builds a tuple of references, so comparing two results compares all twenty fields at
  // once; the store row is left out because only stored copies carry one.
  return std::tie(i.id, i.ino, i.libraryId, i.folderId, i.path, i.relPath, i.isFile, i.mtimeMs, i.ctimeMs,
                  i.birthtimeMs, i.addedAt, i.updatedAt, i.lastScan, i.scanVersion, i.isMissing, i.isInvalid,
                  i.mediaType, i.media, i.libraryFiles, i.userMediaProgress);
}

// Three failing cases per required key: missing, null, and a value of another type. Values that
// only look right, such as a number in text for mtimeMs, must fail too, so no coercion happens on
// these keys.
std::vector<KeyCase> requiredKeyCases() {
  const std::vector<std::pair<std::string, Json>> required{{"id", 1},
                                                           {"ino", 2883612},
                                                           {"libraryId", true},
                                                           {"folderId", Json::array()},
                                                           {"path", 1},
                                                           {"relPath", 1},
                                                           {"isFile", "false"},
                                                           {"mtimeMs", "1700213456789"},
                                                           {"ctimeMs", true},
                                                           {"birthtimeMs", "0"},
                                                           {"addedAt", Json::object()},
                                                           {"updatedAt", "now"},
                                                           {"isMissing", 0},
                                                           {"isInvalid", "no"},
                                                           {"mediaType", 1}};
  std::vector<KeyCase> cases;
  for (const auto& [key, otherType] : required) {
    cases.push_back({key + "Missing", "/" + key, kMissing, fails()});
    cases.push_back({key + "Null", "/" + key, nullptr, fails()});
    cases.push_back({key + "OfAnotherType", "/" + key, otherType, fails()});
  }
  return cases;
}

// mtimeMs accepts a whole double and re-encodes it as an integer but rejects a fraction.
// Timestamps must fit int64: the uint64 maximum fails while the int64 minimum passes. Tolerant
// keys become null or empty instead, and progress currentTime is the one value here coerced from
// text, "12.5" to 12.5.
TEST(LibraryItem, DecodingRules) {
  auto cases = requiredKeyCases();
  cases.insert(
      cases.end(),
      {
          {"MtimeWithFraction", "/mtimeMs", 1700213456789.5, fails()},
          {"MtimeWholeDouble", "/mtimeMs", 1700213456000.0, writes("/mtimeMs", 1700213456000)},
          {"AddedAtBeyondInt64", "/addedAt", std::numeric_limits<std::uint64_t>::max(), fails()},
          {"UpdatedAtAtInt64Minimum", "/updatedAt", std::numeric_limits<std::int64_t>::min(),
           writes("/updatedAt", std::numeric_limits<std::int64_t>::min())},
          {"LastScanWithFraction", "/lastScan", 1.5, writes("/lastScan", nullptr)},
          {"LastScanMissing", "/lastScan", kMissing, writes("/lastScan", nullptr)},
          {"ScanVersionNumber", "/scanVersion", 2, writes("/scanVersion", nullptr)},
          {"MediaNull", "/media", nullptr, writes("/media", nullptr)},
          {"MediaNotObject", "/media", "book", writes("/media", nullptr)},
          {"MediaWithBadTrackKeepsTheRest", "/media/tracks/2/duration", "long", writes("/media/tracks", Json::array())},
          {"ProgressWithoutUserId", "/userMediaProgress/userId", kMissing, writes("/userMediaProgress", nullptr)},
          {"ProgressCurrentTimeAsText", "/userMediaProgress/currentTime", "12.5",
           writes("/userMediaProgress/currentTime", 12.5)},
          {"OneLibraryFileWithoutExt", "/libraryFiles/1/metadata/ext", kMissing,
           writes("/libraryFiles", Json::array())},
          {"LibraryFilesNotArray", "/libraryFiles", Json::object(), writes("/libraryFiles", Json::array())},
      });
  expectKeyRules<LibraryItem>(fixture("book-item.json"), cases);
}

// The five tolerant keys may be absent altogether; an input that is not an object still throws.
TEST(LibraryItem, WithoutItsTolerantKeysStillDecodes) {
  Json item = fixture("book-item.json");
  for (const char* key : {"lastScan", "scanVersion", "media", "libraryFiles", "userMediaProgress"}) item.erase(key);
  auto decoded = decodeJson<LibraryItem>(item);
  EXPECT_FALSE(decoded.lastScan || decoded.scanVersion || decoded.media || decoded.userMediaProgress);
  EXPECT_TRUE(decoded.libraryFiles.empty());
  EXPECT_THROW(decodeJson<LibraryItem>(Json::array()), store::DecodeError);
}

// A default item writes all twenty keys: empty strings, isFile true, zero timestamps, nulls for
// the optional records and an empty file list.
TEST(LibraryItem, MadeWithoutDecodingWritesItsDefaults) {
  EXPECT_EQ(encodeJson(LibraryItem{}).dump(),
            R"({"id":"","ino":"","libraryId":"","folderId":"","path":"","relPath":"","isFile":true,)"
            R"("mtimeMs":0,"ctimeMs":0,"birthtimeMs":0,"addedAt":0,"updatedAt":0,"lastScan":null,)"
            R"("scanVersion":null,"isMissing":false,"isInvalid":false,"mediaType":"","media":null,)"
            R"("libraryFiles":[],"userMediaProgress":null})");
}

class ServerItems : public testing::Test {
 protected:
  AppEnvironment env;
  // Index 0 is the book and index 1 the podcast; the store test relies on that order.
  const std::vector<Json> documents{fixture("book-item.json"), fixture("podcast-item.json")};
};

TEST_F(ServerItems, SurviveARoundTripInKeyOrder) {
  const std::vector<std::string> keys{"id",        "ino",       "libraryId", "folderId",     "path",
                                      "relPath",   "isFile",    "mtimeMs",   "ctimeMs",      "birthtimeMs",
                                      "addedAt",   "updatedAt", "lastScan",  "scanVersion",  "isMissing",
                                      "isInvalid", "mediaType", "media",     "libraryFiles", "userMediaProgress"};
  for (const auto& document : documents) {
    auto item = decodeJson<LibraryItem>(document);
    Json encoded = encodeJson(item);
    EXPECT_EQ(keysOf(encoded), keys);
    // Decoding the encoded form gives back an item equal in every field.
    EXPECT_EQ(fieldsOf(decodeJson<LibraryItem>(encoded)), fieldsOf(item));
  }
}

TEST_F(ServerItems, DecodeStoreReadBackEqualAndEncodeAgain) {
  std::vector<LibraryItem> items;
  for (const auto& document : documents) items.push_back(decodeJson<LibraryItem>(document));
  const auto& book = items[0];
  // These counts confirm that both fixtures decoded in full before anything is stored.
  ASSERT_TRUE(book.media && book.userMediaProgress);
  EXPECT_EQ(book.media->audioFiles.size(), 3u);
  EXPECT_EQ(book.media->tracks.size(), 3u);
  EXPECT_EQ(book.media->chapters.size(), 4u);
  EXPECT_EQ(book.libraryFiles.size(), 4u);
  EXPECT_EQ(book.userMediaProgress->currentTime, 3393.694);
  const auto& podcast = items[1];
  ASSERT_TRUE(podcast.media);
  EXPECT_EQ(podcast.media->episodes.size(), 3u);
  EXPECT_FALSE(podcast.userMediaProgress);

  auto db = store::Store::open();
  db->write([&](store::Transaction& tx) {
    for (auto& item : items) tx.add(item);
  });
  // Read back in the order they were added, so index i pairs each stored item with its source.
  auto stored = store::Store::open()->objects<LibraryItem>();
  ASSERT_EQ(stored.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].mediaType);
    // Read-back objects are attached to the store, yet their fields and JSON equal the unstored
    // originals.
    EXPECT_TRUE(stored[i].isManaged());
    EXPECT_EQ(fieldsOf(stored[i]), fieldsOf(items[i]));
    EXPECT_EQ(encodeJson(stored[i]), encodeJson(items[i]));
  }
}

}  // namespace
}  // namespace ltv::test
