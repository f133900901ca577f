// The download error's texts, and the names a download accepts for folders and files.

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "App/Shared/util/DownloadPaths.hpp"
#include "App/Shared/util/LibraryItemDownloadError.hpp"

namespace {

using Error = LibraryItemDownloadError;

// Every raw text must map to a case whose rawValue gives the same text back. No two texts may map
// to the same case, which the set checks through insert's second value.
TEST(LibraryItemDownloadError, IsBuiltFromExactlyItsRawValues) {
  const std::string rawValues[] = {
      "No tracks on library item",
      "No metadata for track, unable to download",
      "Library item is not a podcast but episode was requested",
      "Invalid podcast episode not found",
      "Only podcasts are supported for this function",
      "Unknown media type",
      "Failed to create directory",
      "Failed to download item",
      "No task description",
      "DownloadItem not found",
      "DownloadItemPart not found",
      "DownloadItemPart destination URL not defined",
      "LibraryItem not found for id",
  };
  std::unordered_set<Error> seen;
  for (const auto& raw : rawValues) {
    auto error = Error::fromRawValue(raw);
    ASSERT_TRUE(error) << raw;
    EXPECT_EQ(error->rawValue(), raw);
    EXPECT_TRUE(seen.insert(*error).second) << raw;
  }
  // Matching is exact: an empty text, a lowercase variant, a trailing space and a prefix of a real
  // text all yield no error.
  for (const char* other : {"", "no tracks on library item", "Unknown media type ", "Unknown"})
    EXPECT_FALSE(Error::fromRawValue(other)) << other;

  EXPECT_EQ(Error(Error::Case::noTracks), *Error::fromRawValue("No tracks on library item"));
  EXPECT_NE(Error(Error::Case::noTracks), Error(Error::Case::noMetadata));
  // debugDescription is the type name, a dot and the case name.
  EXPECT_EQ(Error(Error::Case::failedDirectory).debugDescription(), "LibraryItemDownloadError.failedDirectory");
}

// Accepted names include leading dots, non-ASCII dashes, a backslash and up to 255 bytes. Refused
// names are empty, "." or "..", or contain a slash or a NUL, or are 256 bytes or longer.
TEST(DownloadPaths, ServerNamesAreOnePathComponentOrRefused) {
  using namespace std::string_literals;
  for (const std::string name :
       {"a.mp3"s, "cover.jpg"s, "..."s, ".hidden"s, "Kapitel 1 – Anfang.m4b"s, "a\\b"s, std::string(255, 'n')})
    EXPECT_TRUE(isSafePathComponent(name)) << name;
  // 256 bytes, also when they are fewer letters.
  for (const std::string name :
       {""s, "."s, ".."s, "../x"s, "/etc/x"s, "a/b"s, "a/"s, "x\0y"s, std::string(256, 'n'), [] {
          std::string name;
          // Each "ä" is two bytes in UTF-8, so 126 of them plus ".mp3" make 256 bytes from 130
          // characters.
          for (int i = 0; i < 126; ++i) name += "ä";
          return name + ".mp3";
        }()})
    EXPECT_FALSE(isSafePathComponent(name)) << name.size();

  // A path is inside the folder only if it starts with the folder name and a slash and the rest is
  // a plain relative path. "." and ".." segments, empty segments, the bare folder, a sibling
  // prefix like itemx, an absolute path and a NUL all fail.
  EXPECT_TRUE(isInItemFolder("item", "item/a.mp3"));
  EXPECT_TRUE(isInItemFolder("item", "item/sub/a.mp3"));
  for (const std::string path :
       {"item"s, "item/"s, "item/../x"s, "item/./a"s, "itemx/a"s, "other/a"s, "item//a"s, "/item/a"s, "item/a\0b"s})
    EXPECT_FALSE(isInItemFolder("item", path)) << path;
  // A folder named ".." is refused even when the path matches it literally.
  EXPECT_FALSE(isInItemFolder("..", "../a"));

  // Everything from the first '?' or '#' is cut, so a fragment that comes before the query removes
  // the query too.
  EXPECT_EQ(withoutQuery("http://h/api/items/x/file/1/download?token=secret"), "http://h/api/items/x/file/1/download");
  EXPECT_EQ(withoutQuery("/api/items/x/cover#frag?token=s"), "/api/items/x/cover");
  EXPECT_EQ(withoutQuery("/plain"), "/plain");
}

TEST(DownloadPaths, NamesMetAgainGetANumberThatNoOtherNameTakes) {
  using Names = std::vector<std::string>;
  const struct {
    Names given, expected;
  } cases[] = {
      {{"a.mp3", "b.mp3"}, {"a.mp3", "b.mp3"}},
      {{"cover.jpg", "01.mp3", "01.mp3", "cover.jpg", "01.mp3"},
       {"cover.jpg", "01.mp3", "01 (2).mp3", "cover (2).jpg", "01 (3).mp3"}},
      // A server name that looks like a numbered one keeps it; the copy takes the next number.
      {{"01.mp3", "01.mp3", "01 (2).mp3"}, {"01.mp3", "01 (3).mp3", "01 (2).mp3"}},
      {{"README", "README", ".hidden", ".hidden", "a.b.c", "a.b.c"},
       {"README", "README (2)", ".hidden", ".hidden (2)", "a.b.c", "a.b (2).c"}},
  };
  // A repeated name gets " (n)" before its last extension, starting at 2. A name with no
  // extension, or only a leading dot, gets it at the end: ".hidden" becomes ".hidden (2)", while
  // "a.b.c" becomes "a.b (2).c".
  for (const auto& c : cases) EXPECT_EQ(distinctFileNames(c.given), c.expected);

  // A numbered copy needs the same stem, a space, a number in parentheses without leading zeros
  // and not 0, then the same extension. "()", extra text after the parenthesis or another
  // extension do not count.
  EXPECT_TRUE(isNumberedCopyOf("01 (2).mp3", "01.mp3"));
  EXPECT_TRUE(isNumberedCopyOf("README (12)", "README"));
  for (const char* other :
       {"01.mp3", "01 (0).mp3", "01 (02).mp3", "01 ().mp3", "01 (2)x.mp3", "01 (2).ogg", "1 (2).mp3"})
    EXPECT_FALSE(isNumberedCopyOf(other, "01.mp3")) << other;
}

}  // namespace
