/*
 * Tests LocalLibraryItem's JSON rules and its store round trip. They check which keys fail
 * decoding and which fall back, and that a JSON round trip drops the relative paths. They also
 * check that encoding turns those paths into file URLs under the documents folder and creates the
 * folders. Further tests cover saving an item with its files as linked stored objects, finding it
 * by libraryItemId, and the id, duration and podcast-episode helpers. The downloadedBook fixture
 * sets the underscore-prefixed relative paths, which the JSON never carries. Each TEST_F case gets
 * a fresh AppEnvironment member; the plain TEST cases run without one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/util/Files.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/items/RecordCases.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

namespace fs = std::filesystem;
using store::decodeJson;
using store::encodeJson;

// The coded fields: what a JSON round trip keeps.
auto codedFieldsOf(const LocalFile& f) { return std::tie(f.id, f.filename, f.mimeType, f.size); }

// Compares every field that survives JSON, then the local files pair by pair through
// codedFieldsOf, so differing _contentUrl values are ignored. A new coded field must be added to
// the tie list to be checked.
void expectSameCodedFields(const LocalLibraryItem& a, const LocalLibraryItem& b) {
  auto fields = [](const LocalLibraryItem& i) {
    return std::tie(i.id, i.basePath, i.isInvalid, i.mediaType, i.media, i.isLocal, i.serverConnectionConfigId,
                    i.serverAddress, i.serverUserId, i.libraryItemId);
  };
  EXPECT_EQ(fields(a), fields(b));
  // ASSERT, not EXPECT: the loop indexes both lists by a's size, so a shorter b would be read past
  // its end.
  ASSERT_EQ(a.localFiles.size(), b.localFiles.size());
  for (std::size_t i = 0; i < a.localFiles.size(); ++i)
    EXPECT_EQ(codedFieldsOf(a.localFiles[i]), codedFieldsOf(b.localFiles[i]));
}

class LocalLibraryItemTest : public testing::Test {
 protected:
  // The fixture as a finished download leaves it: its folder, cover and files under the documents
  // folder, and the ebook linked to its file.
  static LocalLibraryItem downloadedBook() {
    // libraryItemId and media->ebookFile are dereferenced unchecked, so the fixture must carry
    // both. The item id doubles as the folder name relative to the documents folder.
    auto item = decodeJson<LocalLibraryItem>(fixture("local-book-item.json"));
    const std::string folder = *item.libraryItemId;
    item._contentUrl = folder;
    item._coverContentUrl = folder + "/cover.jpg";
    for (auto& file : item.localFiles) file._contentUrl = folder + "/" + *file.filename;
    // The ebook path is fixed text rather than taken from a local file, so it must match the name
    // the encoding test expects.
    item.media->ebookFile->_contentUrl = folder + "/The Salt Road.epub";
    return item;
  }
  // Builds the file URL the encoder is expected to write for a path relative to
  // documentsDirectory().
  static std::string urlOf(const std::string& relativePath) { return fileUrlText(documentsDirectory() / relativePath); }

  AppEnvironment env;
};

TEST_F(LocalLibraryItemTest, DecodingRules) {
  // Each row is a JSON pointer, a replacement value (kMissing removes the key) and either fails(),
  // meaning the whole decode throws, or writes(), the single spot where the re-encoding differs.
  // The keys id, basePath, isInvalid and isLocal are required. A bad mediaType fails, but bad
  // optional keys turn null. One malformed local file empties the whole localFiles array.
  // contentUrl and coverContentUrl are never read back: they come out null.
  expectKeyRules<LocalLibraryItem>(
      fixture("local-book-item.json"),
      {
          {"IdMissing", "/id", kMissing, fails()},
          {"IdNumber", "/id", 3, fails()},
          {"BasePathMissing", "/basePath", kMissing, fails()},
          {"BasePathNull", "/basePath", nullptr, fails()},
          {"IsInvalidMissing", "/isInvalid", kMissing, fails()},
          {"IsInvalidText", "/isInvalid", "false", fails()},
          {"MediaTypeNumber", "/mediaType", 1, fails()},
          {"IsLocalMissing", "/isLocal", kMissing, fails()},
          {"IsLocalNull", "/isLocal", nullptr, fails()},
          {"MediaNull", "/media", nullptr, writes("/media", nullptr)},
          {"MediaMetadataWithoutTitle", "/media/metadata/title", kMissing, writes("/media/metadata", nullptr)},
          {"OneLocalFileWithoutSize", "/localFiles/2/size", kMissing, writes("/localFiles", Json::array())},
          {"LocalFilesNotArray", "/localFiles", "files", writes("/localFiles", Json::array())},
          {"ServerConnectionMissing", "/serverConnectionConfigId", kMissing,
           writes("/serverConnectionConfigId", nullptr)},
          {"ServerAddressNumber", "/serverAddress", 443, writes("/serverAddress", nullptr)},
          {"ServerUserIdNull", "/serverUserId", nullptr, writes("/serverUserId", nullptr)},
          {"LibraryItemIdNumber", "/libraryItemId", 9, writes("/libraryItemId", nullptr)},
          {"ContentUrlIsNotRead", "/contentUrl", "elsewhere", writes("/contentUrl", nullptr)},
          {"CoverContentUrlIsNotRead", "/coverContentUrl", "cover.jpg", writes("/coverContentUrl", nullptr)},
      });
}

TEST_F(LocalLibraryItemTest, RoundTripKeepsKeyOrderAndLosesOnlyTheRelativePaths) {
  LocalLibraryItem item = downloadedBook();
  Json encoded = encodeJson(item);
  // Encoding writes a fixed key order, with contentUrl and coverContentUrl placed among the
  // decoded keys.
  EXPECT_EQ(keysOf(encoded),
            (std::vector<std::string>{"id", "basePath", "contentUrl", "isInvalid", "mediaType", "media", "localFiles",
                                      "coverContentUrl", "isLocal", "serverConnectionConfigId", "serverAddress",
                                      "serverUserId", "libraryItemId"}));
  // Decoding reads no relative paths. The item and ebook paths come back absent, and each local
  // file's path, a plain string, comes back empty.
  LocalLibraryItem back = decodeJson<LocalLibraryItem>(encoded);
  EXPECT_FALSE(back._contentUrl);
  EXPECT_FALSE(back._coverContentUrl);
  for (const auto& file : back.localFiles) EXPECT_EQ(file._contentUrl, "");
  EXPECT_FALSE(back.media->ebookFile->_contentUrl);
  // The ebook path sits inside media, which expectSameCodedFields compares whole. It is cleared on
  // the original so that the comparison sees only coded values.
  item.media->ebookFile->_contentUrl.reset();
  expectSameCodedFields(back, item);
  // Requires the fixture to have at least two tracks, with tracks[1] linked to a local file.
  EXPECT_EQ(back.media->tracks[1].localFileId, item.media->tracks[1].localFileId);
}

TEST_F(LocalLibraryItemTest, EncodingWritesFileUrlsUnderTheDocumentsFolderAndMakesTheFolders) {
  LocalLibraryItem item = downloadedBook();
  const std::string folder = *item.libraryItemId;
  // Precondition: the folder must not exist yet, so the directory checks below show that encoding
  // itself created it.
  ASSERT_FALSE(fs::exists(documentsDirectory() / folder));

  // Encoding has a side effect on disk: it creates folders for the paths it turns into URLs.
  Json encoded = encodeJson(item);
  EXPECT_EQ(encoded["contentUrl"], urlOf(folder));
  EXPECT_TRUE(encoded["contentUrl"].get<std::string>().starts_with("file://"));
  EXPECT_EQ(encoded["coverContentUrl"], urlOf(folder + "/cover.jpg"));
  // Only the first local file's URL is checked here; the folder loop below checks the second
  // file's path.
  EXPECT_EQ(encoded["localFiles"][0]["contentUrl"], urlOf(folder + "/01 - Departure.mp3"));
  EXPECT_EQ(encoded["media"]["ebookFile"]["contentUrl"], urlOf(folder + "/The Salt Road.epub"));
  // Nothing lies at these paths yet, so each is made as a folder.
  for (const char* path : {"", "/cover.jpg", "/02 - The Ice.mp3", "/The Salt Road.epub"})
    EXPECT_TRUE(fs::is_directory(documentsDirectory() / (folder + path))) << path;
}

// A path that is absent, or one that climbs out of the documents folder, gives a null URL instead
// of a file URL.
TEST_F(LocalLibraryItemTest, PathsWithoutAFolderUrlEncodeAsNull) {
  struct Case {
    const char* name;
    std::optional<std::string> relativePath;
  };
  for (const Case& c : {Case{"Absent", std::nullopt}, Case{"LeavesTheDocumentsFolder", "../outside"}}) {
    SCOPED_TRACE(c.name);
    // A default-constructed item, with no media and no files, still encodes.
    LocalLibraryItem item;
    item._contentUrl = c.relativePath;
    item._coverContentUrl = c.relativePath;
    Json encoded = encodeJson(item);
    EXPECT_TRUE(encoded["contentUrl"].is_null());
    EXPECT_TRUE(encoded["coverContentUrl"].is_null());
  }
  // Shows that the escaping path was not created as a folder beside the documents folder.
  EXPECT_FALSE(fs::exists(documentsDirectory().parent_path() / "outside"));
}

TEST_F(LocalLibraryItemTest, StoreKeepsRelativePathsFilesAsLinksAndFindsByLibraryItemId) {
  LocalLibraryItem item = downloadedBook();
  // The write runs on a handle that is discarded after the closure; the reads below go through a
  // separately opened handle.
  store::Store::open()->write([&](store::Transaction& tx) { tx.add(item); });

  auto db = store::Store::open();
  auto byKey = db->object<LocalLibraryItem>(item.id);
  ASSERT_TRUE(byKey);
  // Unlike JSON, the store keeps the relative paths, both on the item and on each file.
  EXPECT_EQ(byKey->_contentUrl, item._contentUrl);
  EXPECT_EQ(byKey->_coverContentUrl, item._coverContentUrl);
  EXPECT_EQ(byKey->media, item.media);
  expectSameCodedFields(*byKey, item);
  ASSERT_EQ(byKey->localFiles.size(), 5u);
  // The loaded files report isManaged(), and they keep their own relative paths.
  EXPECT_TRUE(byKey->localFiles[0].isManaged());
  EXPECT_EQ(byKey->localFiles[0]._contentUrl, item.localFiles[0]._contentUrl);
  EXPECT_EQ(db->objects<LocalFile>().size(), 5u);  // each file is a stored object of its own

  // The field is queried by name with an exact match, so an unknown value gives an empty result
  // rather than an error.
  auto found = db->objectsWhere<LocalLibraryItem>("libraryItemId", *item.libraryItemId);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, item.id);
  EXPECT_TRUE(db->objectsWhere<LocalLibraryItem>("libraryItemId", "another").empty());
}

// Each construction makes a new id: "local_" (6 characters) plus 36 more, 42 in all. isLocal
// defaults to true.
TEST(LocalLibraryItem, NewRecordsGetDistinctLocalIds) {
  LocalLibraryItem a, b;
  EXPECT_TRUE(a.id.starts_with("local_"));
  EXPECT_EQ(a.id.size(), 6u + 36u);
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(a.isLocal);
}

// Builds a track whose only set field is its duration.
AudioTrack trackOf(double duration) {
  AudioTrack track;
  track.duration = duration;
  return track;
}

// getDuration gives 0 with no media and with empty media. Otherwise it adds the track durations
// only, 1.5 + 2.25 = 3.75, and the episode's 100-second duration and track are left out.
TEST(LocalLibraryItem, DurationSumsTheTracksOnly) {
  LocalLibraryItem item;
  EXPECT_EQ(item.getDuration(), 0.0);
  item.media = MediaType{};
  EXPECT_EQ(item.getDuration(), 0.0);
  item.media->tracks = {trackOf(1.5), trackOf(2.25)};
  PodcastEpisode episode;
  episode.duration = 100;
  episode.audioTrack = trackOf(100);
  item.media->episodes = {episode};
  EXPECT_EQ(item.getDuration(), 3.75);
}

// getPodcastEpisode returns an episode only when mediaType is "podcast", media is present and an
// id is given that matches exactly, case included.
TEST(LocalLibraryItem, PodcastEpisodeIsFoundByExactIdInAPodcastOnly) {
  auto podcastMedia = decodeJson<MediaType>(fixture("podcast-item.json")["media"]);
  struct Case {
    const char* name;
    const char* mediaType;
    bool hasMedia;
    std::optional<std::string> episodeId;
    std::optional<std::string> found;
  };
  for (const Case& c : {
           Case{"Found", "podcast", true, "ep_8r4t6y2u0w", "ep_8r4t6y2u0w"},
           Case{"NoSuchEpisode", "podcast", true, "ep_missing", std::nullopt},
           Case{"CaseDiffers", "podcast", true, "EP_8R4T6Y2U0W", std::nullopt},
           Case{"NoId", "podcast", true, std::nullopt, std::nullopt},
           Case{"NoMedia", "podcast", false, "ep_8r4t6y2u0w", std::nullopt},
           Case{"Book", "book", true, "ep_8r4t6y2u0w", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    LocalLibraryItem item;
    item.mediaType = c.mediaType;
    if (c.hasMedia) item.media = podcastMedia;
    auto episode = item.getPodcastEpisode(c.episodeId);
    // Maps the result to an optional id so that the found and not-found cases compare in one
    // expectation.
    EXPECT_EQ(episode ? std::optional(episode->id) : std::nullopt, c.found);
    if (episode) {
      // The fixture episode with this id carries this title.
      EXPECT_EQ(episode->title, "Ferries After Midnight");
    }
  }
}

}  // namespace
}  // namespace ltv::test
