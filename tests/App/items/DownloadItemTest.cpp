/*
 * Tests how download records are built from a server item and a connection, how they code to JSON
 * and back, and how they survive the store. Records are checked on three paths: direct decoding of
 * JSON documents, saving and reading through Database::shared(), and writing through Store
 * transactions. The connectServer helper registers a current connection, and a part only gets a
 * uri or transfer URL when a connection is registered before the part is built. The token that
 * connection holds must reach the transfer URL but never the part's JSON, its stored uri or the
 * store's files. Other tests cover part ids derived from destinations, how a part picks its mime
 * type, and deletion of an item together with its parts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "App/Shared/records/DownloadItem.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/items/RecordCases.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;
using store::Store;
using store::Transaction;

// The transfer-URL test searches JSON output and raw store bytes for this string, so it must not
// occur there by chance.
constexpr const char* kToken = "tok-3f9a1c";

class DownloadItemTest : public testing::Test {
 protected:
  // The connection downloads start on: current, with its token in the keychain.
  ServerConnectionConfig connectServer() {
    ServerConnectionConfig server;
    server.index = 0;
    server.address = "https://media.example.org";
    server.userId = "u_4b2c9e";
    server.storedToken = kToken;
    // Registering the config as current is what later part constructors read to fill uri and
    // transferUrl; PartWithoutACurrentServerHasNoUrl skips this call and gets neither.
    Database::shared().setServerConnectionConfig(server);
    return server;
  }

  // Sets only the two flags that allPartsCompleted and noPartFailed read; the delete test also
  // uses it for parts that need nothing else.
  static DownloadItemPart partWith(bool completed, bool failed) {
    DownloadItemPart part;
    part.completed = completed;
    part.failed = failed;
    return part;
  }

  // A fully valid encoded part, built once. Key-rule cases mutate one key of it, and the flags
  // test compares re-encoded parts against it, so its key order must match what encodeJson writes.
  static const Json& partDocument() {
    static const Json document = {
        {"id", "YS9iLm1wMw=="}, {"downloadItemId", "item-1"}, {"filename", "b.mp3"}, {"fileSize", 2048.0},
        {"itemTitle", "B"},     {"completed", false},         {"moved", false},      {"failed", false},
        {"progress", 12.5},     {"bytesDownloaded", 256.0}};
    return document;
  }

  AppEnvironment env;
};

// The item id is the library item id, with "-" and the episode id appended when an episode id is
// given; an empty episode id still appends the hyphen, so "" and nullopt give different ids.
TEST_F(DownloadItemTest, MadeFromAServerItemForTheItemOrOneEpisode) {
  const auto server = connectServer();
  const auto book = decodeJson<LibraryItem>(fixture("book-item.json"));
  struct Case {
    const char* name;
    std::optional<std::string> episodeId;
    std::string id;
  };
  for (const Case& c : {Case{"WholeItem", std::nullopt, book.id}, Case{"Episode", "ep_1", book.id + "-ep_1"},
                        Case{"EmptyEpisodeId", "", book.id + "-"}}) {
    SCOPED_TRACE(c.name);
    DownloadItem item(book, c.episodeId, server);
    EXPECT_EQ(item.id, c.id);
    EXPECT_EQ(item.libraryItemId, book.id);
    EXPECT_EQ(item.episodeId, c.episodeId);
    EXPECT_EQ(item.serverConnectionConfigId, server.id);
    EXPECT_EQ(item.serverAddress, server.address);
    EXPECT_EQ(item.serverUserId, "u_4b2c9e");
    EXPECT_EQ(item.mediaType, "book");
    EXPECT_EQ(item.itemTitle, "The Salt Road");
    // The progress is taken from the server item, while encoding leaves it out, as the coding test
    // shows.
    EXPECT_EQ(item.userMediaProgress, book.userMediaProgress);
    EXPECT_TRUE(item.media);
  }
  // Title and media both come from the item's media, so dropping the media leaves the title absent
  // as well.
  LibraryItem bare = book;
  bare.media.reset();
  DownloadItem withoutMedia(bare, std::nullopt, server);
  EXPECT_FALSE(withoutMedia.itemTitle);
  EXPECT_FALSE(withoutMedia.media);
}

// Completion and failure are judged separately: a part can be completed and failed at once, and an
// empty part list counts as all completed with none failed.
TEST_F(DownloadItemTest, CompletionAndFailureOfTheParts) {
  struct Case {
    const char* name;
    std::vector<DownloadItemPart> parts;
    bool allCompleted;
    bool noneFailed;
  };
  const std::vector<Case> cases = {
      {"NoParts", {}, true, true},
      {"AllDone", {partWith(true, false), partWith(true, false)}, true, true},
      {"OneCompletedAndFailed", {partWith(true, false), partWith(true, true)}, true, false},
      {"OneOpen", {partWith(true, true), partWith(false, false)}, false, false},
      {"OneOpenNoneFailed", {partWith(false, false), partWith(true, false)}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadItem item;
    item.downloadItemParts = c.parts;
    EXPECT_EQ(item.allPartsCompleted(), c.allCompleted);
    EXPECT_EQ(item.noPartFailed(), c.noneFailed);
  }
}

// Encoding writes exactly these nine keys in this order; media and userMediaProgress are held in
// memory but never written, even when set.
TEST_F(DownloadItemTest, CodingLeavesOutTheMediaAndTheProgress) {
  const auto server = connectServer();
  DownloadItem item(decodeJson<LibraryItem>(fixture("book-item.json")), std::nullopt, server);
  ASSERT_TRUE(item.media && item.userMediaProgress);
  item.downloadItemParts = {decodeJson<DownloadItemPart>(partDocument())};
  const Json encoded = encodeJson(item);
  EXPECT_EQ(keysOf(encoded),
            (std::vector<std::string>{"id", "libraryItemId", "episodeId", "serverConnectionConfigId", "serverAddress",
                                      "serverUserId", "mediaType", "itemTitle", "downloadItemParts"}));
  // An absent episode id is written as an explicit null rather than omitted.
  EXPECT_EQ(encoded["episodeId"], nullptr);
  EXPECT_EQ(encoded["downloadItemParts"], Json::array({partDocument()}));

  // Each case changes one pointer of the encoded document, decodes it, and checks what re-encoding
  // writes: a numeric id becomes a null id instead of failing, a media key in the input is
  // ignored, a non-array parts value decodes as no parts, and with its only part lacking fileSize
  // the parts array re-encodes empty.
  expectKeyRules<DownloadItem>(
      encoded, {
                   {"IdNumber", "/id", 4, writes("/id", nullptr)},
                   {"ItemTitleMissing", "/itemTitle", kMissing, writes("/itemTitle", nullptr)},
                   {"MediaIsNotRead", "/media", Json::object(), writes("/id", encoded["id"])},
                   {"PartsNotArray", "/downloadItemParts", "parts", writes("/downloadItemParts", Json::array())},
                   {"PartWithoutFileSize", "/downloadItemParts/0/fileSize", kMissing,
                    writes("/downloadItemParts", Json::array())},
               });
  // An empty object decodes with every optional field absent and no parts; only input that is not
  // an object throws.
  const auto empty = decodeJson<DownloadItem>(Json::object());
  EXPECT_FALSE(empty.id || empty.libraryItemId || empty.mediaType || empty.media || empty.userMediaProgress);
  EXPECT_TRUE(empty.downloadItemParts.empty());
  EXPECT_THROW(decodeJson<DownloadItem>(Json::array()), store::DecodeError);
}

// Parts are strict where items are tolerant: a missing, null or wrongly typed id, number or flag
// makes the whole part fail, while bad text fields decode to null and a uri key in the input is
// not read.
TEST_F(DownloadItemTest, PartDecodingRules) {
  expectKeyRules<DownloadItemPart>(
      partDocument(), {
                          {"IdMissing", "/id", kMissing, fails()},
                          {"FileSizeText", "/fileSize", "2048", fails()},
                          {"CompletedAsNumber", "/completed", 1, fails()},
                          {"MovedNull", "/moved", nullptr, fails()},
                          {"FailedMissing", "/failed", kMissing, fails()},
                          {"ProgressMissing", "/progress", kMissing, fails()},
                          {"BytesText", "/bytesDownloaded", "256", fails()},
                          {"ItemTitleMissing", "/itemTitle", kMissing, writes("/itemTitle", nullptr)},
                          {"FilenameNumber", "/filename", 3, writes("/filename", nullptr)},
                          {"DownloadItemIdNull", "/downloadItemId", nullptr, writes("/downloadItemId", nullptr)},
                          {"UriIsNotRead", "/uri", "https://elsewhere", writes("/id", partDocument()["id"])},
                      });
}

// Giving the two flags opposite values in each run shows that each is read from and written to its
// own key, and that the re-encoded part matches the input key for key.
TEST_F(DownloadItemTest, PartFlagsKeepTheirOwnKeys) {
  for (const auto& [completed, failed] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(completed ? "completed" : "failed");
    Json document = partDocument();
    document["completed"] = completed;
    document["failed"] = failed;
    const auto part = decodeJson<DownloadItemPart>(document);
    EXPECT_EQ(part.completed, completed);
    EXPECT_EQ(part.failed, failed);
    EXPECT_FALSE(part.moved);
    EXPECT_EQ(encodeJson(part), document);
  }
}

// The download completion builds the local item from what only the stored form keeps.
TEST_F(DownloadItemTest, TheStoreKeepsWhatTheJsonFormLeavesOut) {
  const auto server = connectServer();
  const auto book = decodeJson<LibraryItem>(fixture("book-item.json"));
  const auto podcast = decodeJson<LibraryItem>(fixture("podcast-item.json"));
  DownloadItem item(book, std::nullopt, server);
  ASSERT_TRUE(item.media && item.userMediaProgress);
  // Constructor arguments in the order used here: item id, filename, destination, title, file
  // size, server path, then optional track, episode and ebook file copied into the part.
  item.downloadItemParts = {DownloadItemPart(*item.id, "a.mp3", *item.id + "/a.mp3", "B", 2048, "/s/item/a.mp3",
                                             book.media->tracks[0], podcast.media->episodes[0], book.media->ebookFile)};
  Database::shared().saveDownloadItem(item);

  // The stored form keeps the media, the progress and every part field that JSON leaves out, so a
  // record read back from Database still has what the completion step needs.
  const auto stored = Database::shared().getDownloadItem(*item.id);
  ASSERT_TRUE(stored && stored->media && stored->userMediaProgress);
  // The records are compared through their JSON forms.
  EXPECT_EQ(encodeJson(*stored->media), encodeJson(*item.media));
  EXPECT_EQ(encodeJson(*stored->userMediaProgress), encodeJson(*item.userMediaProgress));
  ASSERT_EQ(stored->downloadItemParts.size(), 1u);
  const auto& part = stored->downloadItemParts[0];
  const auto& written = item.downloadItemParts[0];
  EXPECT_EQ(part.destinationUri, *item.id + "/a.mp3");
  EXPECT_EQ(part.serverPath, "/s/item/a.mp3");
  EXPECT_EQ(part.uri, written.uri);
  EXPECT_EQ(part.audioTrack, written.audioTrack);
  ASSERT_TRUE(part.episode && part.ebookFile);
  EXPECT_EQ(encodeJson(*part.episode), encodeJson(*written.episode));
  EXPECT_EQ(encodeJson(*part.ebookFile), encodeJson(*written.ebookFile));
}

// The id is the Base64 of the destination path, so equal destinations give equal ids, letter case
// changes the id, and an empty destination gives an empty id.
TEST_F(DownloadItemTest, PartIdIsTheBase64OfItsDestination) {
  connectServer();
  auto make = [](const std::string& destination) {
    return DownloadItemPart("item-1", "a.mp3", destination, "A", 10, "/api/items/1/file/2", std::nullopt, std::nullopt,
                            std::nullopt);
  };
  EXPECT_EQ(make("item-1/a.mp3").id, "aXRlbS0xL2EubXAz");
  EXPECT_EQ(make("item-1/a.mp3").id, make("item-1/a.mp3").id);
  EXPECT_NE(make("item-1/A.mp3").id, make("item-1/a.mp3").id);
  // A two-byte destination shows that the id keeps Base64's "=" padding.
  EXPECT_EQ(make("ab").id, "YWI=");
  EXPECT_EQ(make("").id, "");
}

// The stored uri is server address plus path, and transferUrl adds "?token=" with the connection's
// token. Only a last segment of exactly "cover" also gets "&format=jpeg"; "covers", "Cover" and
// "cover/x" do not.
TEST_F(DownloadItemTest, TransferUrlCarriesTheTokenThatNothingStores) {
  connectServer();
  struct Case {
    const char* name;
    std::string serverPath;
    std::string query;
  };
  const std::string base = "https://media.example.org";
  for (const Case& c : {
           Case{"Cover", "/api/items/li_1/cover", std::string("?token=") + kToken + "&format=jpeg"},
           Case{"Ebook", "/api/items/li_1/ebook", std::string("?token=") + kToken},
           Case{"CoverWithMoreLetters", "/api/items/li_1/covers", std::string("?token=") + kToken},
           Case{"CapitalCover", "/api/items/li_1/Cover", std::string("?token=") + kToken},
           Case{"CoverInTheMiddle", "/api/items/li_1/cover/x", std::string("?token=") + kToken},
       }) {
    SCOPED_TRACE(c.name);
    DownloadItemPart part("li_1", "f", "li_1/f", "T", 1, c.serverPath, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(part.uri, base + c.serverPath);
    EXPECT_EQ(part.transferUrl(), base + c.serverPath + c.query);

    // Neither the part's JSON nor its uri after a store round trip may contain the token.
    EXPECT_EQ(encodeJson(part).dump().find(kToken), std::string::npos);
    Store::open()->write([&](Transaction& tx) { tx.addOrUpdate(part); });
    EXPECT_EQ(Store::open()->object<DownloadItemPart>(part.id)->uri, base + c.serverPath);
  }
  // Not in the store file either, whatever it holds.
  Store::closeIdleConnections();
  for (const char* file : {"default.store", "default.store-wal"}) {
    std::ifstream in(env.dataDirectory() / file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kToken), std::string::npos) << file;
  }
}

// No connection is registered here, so the part has no uri or transfer URL, while the local
// destination and server path are still kept.
TEST_F(DownloadItemTest, PartWithoutACurrentServerHasNoUrl) {
  DownloadItemPart part("li_1", "f", "li_1/f", "T", 1, "/api/items/li_1/cover", std::nullopt, std::nullopt,
                        std::nullopt);
  EXPECT_FALSE(part.uri);
  EXPECT_FALSE(part.transferUrl());
  EXPECT_EQ(part.destinationUri, "li_1/f");
  EXPECT_EQ(part.serverPath, "/api/items/li_1/cover");
}

// mimeType takes the first record present, in the order track, episode track, ebook; an empty
// track type still beats a pdf ebook, and a part with no records reports none.
TEST_F(DownloadItemTest, PartCopiesItsRecordsAndTakesTheirMimeType) {
  const auto book = decodeJson<LibraryItem>(fixture("book-item.json"));
  const auto podcast = decodeJson<LibraryItem>(fixture("podcast-item.json"));
  AudioTrack silentType = book.media->tracks[0];
  silentType.mimeType = "";
  EBookFile pdf = *book.media->ebookFile;
  pdf.ebookFormat = "pdf";
  EBookFile nameless = pdf;
  // The part copies its records through their JSON form, and a copy that fails to decode is left
  // out, so this ebook yields no mime type.
  nameless.metadata.reset();  // its JSON form does not decode again
  const PodcastEpisode episode = podcast.media->episodes[0];
  auto make = [](std::optional<AudioTrack> track, std::optional<PodcastEpisode> ep, std::optional<EBookFile> ebook) {
    return DownloadItemPart("i", "f", "i/f", "T", 1, "/p", track, ep, ebook);
  };
  struct Case {
    const char* name;
    DownloadItemPart part;
    std::optional<std::string> mimeType;
  };
  const std::vector<Case> cases = {
      {"Track", make(book.media->tracks[0], std::nullopt, std::nullopt), "audio/mpeg"},
      {"EmptyTrackTypeBeatsTheEbook", make(silentType, std::nullopt, pdf), ""},
      {"EpisodeTrack", make(std::nullopt, episode, std::nullopt), episode.audioTrack->mimeType},
      {"Pdf", make(std::nullopt, std::nullopt, pdf), "application/pdf"},
      {"Cover", make(std::nullopt, std::nullopt, std::nullopt), std::nullopt},
      {"EbookWithoutCopy", make(std::nullopt, std::nullopt, nameless), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.part.mimeType(), c.mimeType);
  }

  // The part holds its own copy of the track, so changing the source track after construction
  // leaves the part's track as it was.
  AudioTrack track = book.media->tracks[1];
  DownloadItemPart part = make(track, std::nullopt, std::nullopt);
  track.duration = 1;
  track.metadata->filename = "changed.mp3";
  EXPECT_EQ(part.audioTrack, book.media->tracks[1]);
}

// deleteFromStore removes the item and only the parts it lists, leaving another item's parts in
// place.
TEST_F(DownloadItemTest, DeleteRemovesThePartsWithTheItem) {
  DownloadItem item, other;
  item.id = "li_1";
  other.id = "li_2";
  item.downloadItemParts = {partWith(false, false), partWith(true, false)};
  item.downloadItemParts[0].id = "p1";
  item.downloadItemParts[1].id = "p2";
  other.downloadItemParts = {partWith(false, false)};
  other.downloadItemParts[0].id = "p3";
  auto store = Store::open();
  store->write([&](Transaction& tx) {
    tx.add(item);
    tx.add(other);
  });

  // With its row and every part's row reset, the copy refers to nothing in the store, so deleting
  // it removes none of the three parts.
  DownloadItem unstored = item;
  unstored.storeRow.reset();
  for (auto& p : unstored.downloadItemParts) p.storeRow.reset();
  store->write([&](Transaction& tx) { unstored.deleteFromStore(tx); });
  EXPECT_EQ(store->objects<DownloadItemPart>().size(), 3u);

  store->write([&](Transaction& tx) { store->object<DownloadItem>("li_1")->deleteFromStore(tx); });
  EXPECT_FALSE(store->object<DownloadItem>("li_1"));
  ASSERT_EQ(store->objects<DownloadItemPart>().size(), 1u);
  EXPECT_EQ(store->objects<DownloadItemPart>()[0].id, "p3");
  EXPECT_EQ(store->object<DownloadItem>("li_2")->downloadItemParts.size(), 1u);
}

}  // namespace
}  // namespace ltv::test
