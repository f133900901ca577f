/*
 * Tests LocalFile, a record whose _contentUrl holds a path relative to the documents folder.
 * Decoding reads id and a whole-number size strictly, treats filename and mimeType as optional,
 * and ignores contentUrl and basePath. Encoding adds an absolute file URL built from the relative
 * path, and a basePath equal to filename. Unlike JSON, the store keeps the relative path. The
 * cover() helper gives each test the same record under a fresh AppEnvironment.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/util/Files.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/records/SampleDocuments.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/RecordTestSupport.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;

class LocalFileTest : public testing::Test {
 protected:
  // A record whose relative path, li_8f3a/cover.jpg, resolves under the documents folder.
  static LocalFile cover() {
    LocalFile file;
    file.id = "li_8f3a_Y292ZXIuanBn";
    file.filename = "cover.jpg";
    file._contentUrl = "li_8f3a/cover.jpg";
    file.mimeType = "image/jpg";
    file.size = 20480;
    return file;
  }
  AppEnvironment env;
};

TEST_F(LocalFileTest, DecodingRules) {
  // id and size are strict: size must be a whole number, so 10.5 and numeric text are rejected.
  // filename falls back to absent on a wrong type instead of failing.
  expectDecodeRules<LocalFile>(
      localFileDocument(),
      {
          {"IdMissing", "/id", kMissing, {}},
          {"IdOfAnotherType", "/id", 7, {}},
          {"SizeMissing", "/size", kMissing, {}},
          {"SizeNull", "/size", nullptr, {}},
          {"SizeAsNumericText", "/size", "1048576", {}},
          {"SizeWithFraction", "/size", 10.5, {}},
          {"FilenameOfAnotherType", "/filename", 3, [](const LocalFile& f) { EXPECT_FALSE(f.filename); }},
          {"MimeTypeNull", "/mimeType", nullptr, [](const LocalFile& f) { EXPECT_FALSE(f.mimeType); }},
          {"UrlsAreNotRead", "/basePath", "elsewhere",
           [](const LocalFile& f) {
             EXPECT_EQ(f._contentUrl, "");
             EXPECT_EQ(f.filename, "The Long Road.epub");
             EXPECT_EQ(f.size, 1048576);
           }},
      });
  // Only id and size are required; every other field takes its empty default.
  LocalFile bare = decodeJson<LocalFile>(Json{{"id", "lf"}, {"size", 12}});
  EXPECT_EQ(bare.id, "lf");
  EXPECT_FALSE(bare.filename);
  EXPECT_FALSE(bare.mimeType);
  EXPECT_EQ(bare._contentUrl, "");
  EXPECT_EQ(bare.size, 12);
}

TEST_F(LocalFileTest, EncodingComputesTheUrlUnderTheDocumentsFolder) {
  LocalFile file = cover();
  Json encoded = encodeJson(file);
  const auto onDisk = env.documents() / "li_8f3a" / "cover.jpg";
  EXPECT_EQ(encoded, (Json{{"id", "li_8f3a_Y292ZXIuanBn"},
                           {"filename", "cover.jpg"},
                           {"contentUrl", fileUrlText(onDisk)},
                           {"mimeType", "image/jpg"},
                           {"size", 20480},
                           {"basePath", "cover.jpg"}}));
  // size stays an integer in the output, unlike the double size of FileMetadata.
  EXPECT_TRUE(encoded["size"].is_number_integer());
  EXPECT_TRUE(std::filesystem::is_directory(onDisk));  // no file there yet: a folder is made

  // Only the relative path is lost on the way back.
  LocalFile back = decodeJson<LocalFile>(encoded);
  EXPECT_EQ(back.id, file.id);
  EXPECT_EQ(back.filename, file.filename);
  EXPECT_EQ(back.mimeType, file.mimeType);
  EXPECT_EQ(back.size, file.size);
  EXPECT_EQ(back._contentUrl, "");
}

TEST_F(LocalFileTest, AbsentTextsEncodeAsNull) {
  LocalFile file = cover();
  file.filename.reset();
  file.mimeType.reset();
  Json encoded = encodeJson(file);
  EXPECT_EQ(keysOf(encoded),
            (std::vector<std::string>{"id", "filename", "contentUrl", "mimeType", "size", "basePath"}));
  EXPECT_TRUE(encoded["filename"].is_null());
  EXPECT_TRUE(encoded["mimeType"].is_null());
  // basePath mirrors filename, so it becomes null along with it, while every key is still written.
  EXPECT_TRUE(encoded["basePath"].is_null());
}

TEST_F(LocalFileTest, UrlIsNullWhenTheFolderHelperYieldsNone) {
  LocalFile file = cover();
  // A relative path that leaves the documents folder gets a null URL, but basePath, taken from
  // filename, is unaffected.
  file._contentUrl = "../elsewhere/cover.jpg";
  Json encoded = encodeJson(file);
  EXPECT_TRUE(encoded["contentUrl"].is_null());
  EXPECT_EQ(encoded["basePath"], "cover.jpg");
}

TEST_F(LocalFileTest, StoreKeepsTheRelativePath) {
  LocalFile file = cover();
  // The record is written through one store handle and read through a fresh one, so the relative
  // path is shown to come back from the store itself.
  auto store = store::Store::open();
  store->write([&](store::Transaction& tx) { tx.add(file); });
  auto read = store::Store::open()->object<LocalFile>(file.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->filename, file.filename);
  EXPECT_EQ(read->_contentUrl, "li_8f3a/cover.jpg");
  EXPECT_EQ(read->mimeType, file.mimeType);
  EXPECT_EQ(read->size, file.size);
}

TEST_F(LocalFileTest, NewRecordsGetDistinctUuids) {
  LocalFile a, b;
  // 36 characters is the length of the hyphenated text form of a UUID.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
}

}  // namespace
}  // namespace ltv::test
