// The download error's texts, and the names a download accepts for folders and files.

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "App/Shared/util/DownloadPaths.hpp"
#include "App/Shared/util/LibraryItemDownloadError.hpp"

namespace {

using Error = LibraryItemDownloadError;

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
  for (const char* other : {"", "no tracks on library item", "Unknown media type ", "Unknown"})
    EXPECT_FALSE(Error::fromRawValue(other)) << other;

  EXPECT_EQ(Error(Error::Case::noTracks), *Error::fromRawValue("No tracks on library item"));
  EXPECT_NE(Error(Error::Case::noTracks), Error(Error::Case::noMetadata));
  EXPECT_EQ(Error(Error::Case::failedDirectory).debugDescription(), "LibraryItemDownloadError.failedDirectory");
}

TEST(DownloadPaths, ServerNamesAreOnePathComponentOrRefused) {
  using namespace std::string_literals;
  for (const std::string name : {"a.mp3", "cover.jpg", "...", ".hidden", "Kapitel 1 – Anfang.m4b", "a\\b"})
    EXPECT_TRUE(isSafePathComponent(name)) << name;
  for (const std::string name : {""s, "."s, ".."s, "../x"s, "/etc/x"s, "a/b"s, "a/"s, "x\0y"s})
    EXPECT_FALSE(isSafePathComponent(name)) << name;

  EXPECT_TRUE(isInItemFolder("item", "item/a.mp3"));
  EXPECT_TRUE(isInItemFolder("item", "item/sub/a.mp3"));
  for (const std::string path : {"item"s, "item/"s, "item/../x"s, "item/./a"s, "itemx/a"s, "other/a"s, "item//a"s,
                                 "/item/a"s, "item/a\0b"s})
    EXPECT_FALSE(isInItemFolder("item", path)) << path;
  EXPECT_FALSE(isInItemFolder("..", "../a"));

  EXPECT_EQ(withoutQuery("http://h/api/items/x/file/1/download?token=secret"), "http://h/api/items/x/file/1/download");
  EXPECT_EQ(withoutQuery("/api/items/x/cover#frag?token=s"), "/api/items/x/cover");
  EXPECT_EQ(withoutQuery("/plain"), "/plain");
}

}  // namespace
