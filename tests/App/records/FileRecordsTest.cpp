/*
 * Pins down how the file records decode from and encode to JSON: which keys FileMetadata,
 * LibraryFile and EBookFile require, which EBookFile keys are tolerated or ignored, and the exact
 * key order and text of the encoded form. It also checks the MIME type an EBookFile reports for
 * each format. The EBookFileLocal fixture gives each test its own AppEnvironment. That lets the
 * tests check on disk what happens when an ebook linked to a local file is encoded and its stored
 * relative path becomes an absolute file URL under the documents folder, including the folder the
 * helper leaves behind and a path it refuses.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "App/Shared/records/EBookFile.hpp"
#include "App/Shared/records/FileMetadata.hpp"
#include "App/Shared/records/LibraryFile.hpp"
#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/util/Files.hpp"
#include "tests/App/records/SampleDocuments.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/RecordTestSupport.hpp"

namespace ltv::test {
namespace {

using store::DecodeError;
using store::decodeJson;
using store::encodeJson;

// Each rule names a case, the pointer to change, the value to put there (kMissing drops the key)
// and, where decoding should succeed, a check on the result; an empty check means DecodeError is
// expected. Size must be a JSON number, whole or fractional, and is held as a double, so text such
// as "48213957" is rejected.
TEST(FileMetadataCoding, EveryKeyIsRequired) {
  expectDecodeRules<FileMetadata>(
      fileMetadataDocument(),
      {
          {"FilenameMissing", "/filename", kMissing, {}},
          {"ExtNull", "/ext", nullptr, {}},
          {"PathOfAnotherType", "/path", 12, {}},
          {"RelPathMissing", "/relPath", kMissing, {}},
          {"SizeMissing", "/size", kMissing, {}},
          {"SizeAsNumericText", "/size", "48213957", {}},
          {"SizeAsInteger", "/size", 48213957, [](const FileMetadata& m) { EXPECT_EQ(m.size, 48213957.0); }},
          {"SizeWithFraction", "/size", 10.5, [](const FileMetadata& m) { EXPECT_EQ(m.size, 10.5); }},
      });
}

// ino must be text, so the same digits given as a JSON number are rejected. Metadata must be a
// complete FileMetadata object, so a missing nested ext fails the whole record.
TEST(LibraryFileCoding, InoAndMetadataAreRequired) {
  expectDecodeRules<LibraryFile>(libraryFileDocument(), {
                                                            {"InoMissing", "/ino", kMissing, {}},
                                                            {"InoOfAnotherType", "/ino", 649644248522215267, {}},
                                                            {"MetadataMissing", "/metadata", kMissing, {}},
                                                            {"MetadataNull", "/metadata", nullptr, {}},
                                                            {"MetadataOfAnotherType", "/metadata", "x", {}},
                                                            {"MetadataLacksExt", "/metadata/ext", kMissing, {}},
                                                        });
}

// Unlike ino and metadata, localFileId is lenient: a value that is not text decodes as absent
// instead of failing. contentUrl is only written, never read, so whatever the document holds
// leaves _contentUrl empty.
TEST(EBookFileCoding, RequiredAndTolerantKeys) {
  expectDecodeRules<EBookFile>(
      ebookFileDocument(),
      {
          {"InoMissing", "/ino", kMissing, {}},
          {"MetadataNull", "/metadata", nullptr, {}},
          {"MetadataMissing", "/metadata", kMissing, {}},
          {"MetadataLacksRelPath", "/metadata/relPath", kMissing, {}},
          {"EbookFormatOfAnotherType", "/ebookFormat", 1, {}},
          {"LocalFileIdAsNumber", "/localFileId", 5, [](const EBookFile& e) { EXPECT_FALSE(e.localFileId); }},
          {"LocalFileIdAsText", "/localFileId", "lf_1", [](const EBookFile& e) { EXPECT_EQ(e.localFileId, "lf_1"); }},
          {"ContentUrlIsNotRead", "/contentUrl", "file:///x/book.epub",
           [](const EBookFile& e) { EXPECT_FALSE(e._contentUrl); }},
      });
}

// Only exact lowercase format names match. Capitals, a leading dot or space, empty text and
// unknown formats all fall back to the epub type; for example, "CBZ" gives application/epub+zip.
TEST(EBookFile, MimeTypeByExactFormatName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"epub", "application/epub+zip"},
      {"pdf", "application/pdf"},
      {"mobi", "application/x-mobipocket-ebook"},
      {"azw3", "application/vnd.amazon.mobi8-ebook"},
      {"cbr", "application/vnd.comicbook-rar"},
      {"cbz", "application/vnd.comicbook+zip"},
      {"CBZ", "application/epub+zip"},
      {".pdf", "application/epub+zip"},
      {" pdf", "application/epub+zip"},
      {"", "application/epub+zip"},
      {"djvu", "application/epub+zip"},
  };
  for (const auto& [format, mime] : cases) {
    EBookFile file;
    file.ebookFormat = format;
    EXPECT_EQ(file.mimeType(), mime) << '"' << format << '"';
  }
}

// A round trip keeps only the known keys, in a fixed order, whatever else the server sent. size is
// written as a double (1048576.0 in the ebook text), and an ebook without a local file writes
// contentUrl and localFileId as null.
TEST(FileRecordsRoundTrip, ServerDocumentsKeepTheirKnownKeys) {
  LibraryFile library = decodeJson<LibraryFile>(libraryFileDocument());
  Json encoded = encodeJson(library);
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"ino", "metadata"}));
  EXPECT_EQ(keysOf(encoded["metadata"]), (std::vector<std::string>{"filename", "ext", "path", "relPath", "size"}));
  EXPECT_EQ(encoded["metadata"]["size"], 48213957.0);
  EXPECT_EQ(decodeJson<LibraryFile>(encoded), library);

  EBookFile ebook = decodeJson<EBookFile>(ebookFileDocument());
  EXPECT_EQ(encodeJson(ebook).dump(),
            R"({"ino":"649644248522215301","metadata":{"filename":"The Long Road.epub","ext":".epub",)"
            R"("path":"/audiobooks/Jane Doe/The Long Road/The Long Road.epub",)"
            R"("relPath":"The Long Road.epub","size":1048576.0},"ebookFormat":"epub",)"
            R"("contentUrl":null,"localFileId":null})");
  EXPECT_EQ(decodeJson<EBookFile>(encodeJson(ebook)), ebook);
}

// A default LibraryFile has no metadata, so it encodes metadata as null, and decoding then rejects
// that because metadata is required; the same holds for a default EBookFile.
TEST(FileRecordsRoundTrip, RecordsMadeWithoutMetadataDoNotSurvive) {
  EXPECT_EQ(encodeJson(LibraryFile{}).dump(), R"({"ino":"","metadata":null})");
  EXPECT_THROW(decodeJson<LibraryFile>(encodeJson(LibraryFile{})), DecodeError);
  EXPECT_THROW(decodeJson<EBookFile>(encodeJson(EBookFile{})), DecodeError);
}

// Each test gets a fresh AppEnvironment, whose documents and data folders are where encoding
// resolves paths and makes folders.
class EBookFileLocal : public testing::Test {
 protected:
  AppEnvironment env;
};

TEST_F(EBookFileLocal, WithoutLocalPathWritesNullAndMakesNoFolder) {
  EBookFile ebook = decodeJson<EBookFile>(ebookFileDocument());
  EXPECT_TRUE(encodeJson(ebook)["contentUrl"].is_null());
  EXPECT_FALSE(ebook.contentUrl());
  // Encoding without a local path must not touch the documents folder: either it was never made or
  // it is still empty.
  EXPECT_TRUE(!std::filesystem::exists(env.documents()) || std::filesystem::is_empty(env.documents()));
}

// setLocalFile copies the local file's id and its relative content path onto the ebook.
TEST_F(EBookFileLocal, SetLocalFileLinksAndEncodesTheAbsoluteUrl) {
  LocalFile local;
  local.id = "li_8f3a_VGhlIExvbmcgUm9hZC5lcHVi";
  local._contentUrl = "li_8f3a/The Long Road.epub";
  EBookFile ebook = decodeJson<EBookFile>(ebookFileDocument());
  ebook.setLocalFile(local);
  EXPECT_EQ(ebook.localFileId, local.id);
  EXPECT_EQ(ebook._contentUrl, local._contentUrl);

  const auto onDisk = env.documents() / "li_8f3a" / "The Long Road.epub";
  Json encoded = encodeJson(ebook);
  // The relative path li_8f3a/The Long Road.epub is resolved under the documents folder and
  // written as a file URL.
  EXPECT_EQ(encoded["contentUrl"], fileUrlText(onDisk));
  EXPECT_EQ(encoded["localFileId"], local.id);
  // The file is not there, so the helper left a folder in its place.
  EXPECT_TRUE(std::filesystem::is_directory(onDisk));

  // The stored form keeps the relative path; the JSON form does not bring it back.
  const auto& type = EBookFile::recordType();
  // The store form round trips exactly, relative path included, while decoding the JSON form drops
  // contentUrl and keeps only localFileId.
  EXPECT_EQ(type.fromBody(type.toBody(ebook, nullptr), nullptr), ebook);
  EBookFile back = decodeJson<EBookFile>(encoded);
  EXPECT_FALSE(back._contentUrl);
  EXPECT_EQ(back.localFileId, local.id);
}

TEST_F(EBookFileLocal, PathTheFolderHelperRefusesEncodesNull) {
  EBookFile ebook = decodeJson<EBookFile>(ebookFileDocument());
  // A path that climbs out of the documents folder gets no URL: contentUrl is written as null but
  // stays a key, and no folder is made outside.
  ebook._contentUrl = "../outside/book.epub";
  Json encoded = encodeJson(ebook);
  EXPECT_TRUE(encoded["contentUrl"].is_null());
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"ino", "metadata", "ebookFormat", "contentUrl", "localFileId"}));
  EXPECT_FALSE(std::filesystem::exists(env.dataDirectory() / "outside"));
}

}  // namespace
}  // namespace ltv::test
