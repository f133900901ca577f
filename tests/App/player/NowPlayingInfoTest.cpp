/*
 * Exercises the shared now-playing info object: how session metadata fills its dictionary, when
 * that dictionary reaches the now-playing centre, how a cover URL is chosen and its fetched image
 * becomes artwork, and when a late cover is dropped. The fixture installs a fresh centre and an
 * image fetch that only records each request with its callback, so every test answers fetches
 * itself, in whatever order it needs. Publishing goes through the main run loop, so tests run its
 * pending work before they look at the centre. Teardown drains that loop and resets the shared
 * instance, which outlives each test.
 */
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "App/Shared/player/NowPlayingInfo.hpp"
#include "App/Shared/records/LocalLibraryItem.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Files.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/store/Store.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/FakeMediaServer.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {
namespace {

namespace Key = media::NowPlayingKey;
using media::NowPlayingDictionary;

// The shared instance with an empty dictionary, a centre of the test's own, and an image fetch
// that keeps each request until the test answers it.
class NowPlayingInfoTest : public testing::Test {
 protected:
  // A request held back by the test: the URL asked for and the callback that delivers the image,
  // or nullopt as a fetch that gave no image.
  struct Fetch {
    std::string url;
    std::function<void(std::optional<media::Image>)> callback;
  };

  // The shared instance keeps its dictionary and fetch across tests, so each test starts it empty
  // and points it at this fixture's recording fetch and centre.
  NowPlayingInfoTest() {
    media::installMediaServices({nullptr, nullptr, center, nullptr});
    info.setNowPlayingInfo({});
    info.setImageFetch([this](const std::string& url, auto callback) {
      fetches.push_back({url, std::move(callback)});
    });
  }
  // Queued main-loop work runs first, so no publish from this test lands after the services are
  // removed; the fetch is detached because it captures this fixture.
  ~NowPlayingInfoTest() override {
    dispatch::MainRunLoop::shared().runPending();
    info.setImageFetch(nullptr);
    info.setNowPlayingInfo({});
    media::installMediaServices({});
  }

  // The item id is the session id behind "li_" and the title derives from it, so "a" gives item
  // "li_a" and title "Title a"; the last field is isLocal, which the local-cover tests set.
  static NowPlayingMetadata metadata(const std::string& id, std::optional<std::string> author = std::nullopt) {
    return {id, "li_" + id, "Title " + id, std::move(author), false};
  }
  // Four zeroed bytes per pixel, as RGBA; only the size matters here, so 30 by 40 gives 4800
  // bytes.
  static media::Image image(int width, int height) {
    return {width, height, std::vector<std::uint8_t>(std::size_t(width * height * 4))};
  }
  // The stored connection becomes the current server; its version chooses the cover URL form, and
  // its token may end up in that URL.
  void setServer(const std::string& version, const std::string& address = "http://127.0.0.1:9") {
    ServerConnectionConfig config;
    config.id = "server-1";
    config.address = address;
    config.version = version;
    config.storedToken = "access-token";
    Database::shared().setServerConnectionConfig(config);
  }
  // Gives nullopt for an absent key; a present key holding something other than a string makes
  // std::get throw, failing the test.
  std::optional<std::string> text(const NowPlayingDictionary& d, const char* key) const {
    auto found = d.find(key);
    if (found == d.end()) return std::nullopt;
    return std::get<std::string>(found->second);
  }
  // Reads the bounds recorded in the stored artwork, or nullopt when the dictionary has no artwork
  // key.
  std::optional<media::ImageSize> artworkSize() const {
    auto d = info.nowPlayingInfo();
    auto found = d.find(Key::artwork);
    if (found == d.end()) return std::nullopt;
    return std::get<std::shared_ptr<const media::Artwork>>(found->second)->boundsSize;
  }

  AppEnvironment env;
  // A centre of this test's own, so anything published here is seen only here.
  std::shared_ptr<media::NowPlayingCenter> center = std::make_shared<media::NowPlayingCenter>();
  NowPlayingInfo& info = NowPlayingInfo::shared();
  std::vector<Fetch> fetches;
};

// With no author the artist is "unknown", and the album title repeats the title.
TEST_F(NowPlayingInfoTest, MetadataIsWrittenButNotPublished) {
  info.setMetadata(nullptr, metadata("a"));
  const auto d = info.nowPlayingInfo();
  EXPECT_EQ(text(d, Key::externalContentIdentifier), "a");
  EXPECT_EQ(std::get<bool>(d.at(Key::isLiveStream)), false);
  EXPECT_EQ(text(d, Key::mediaType), "hls");
  EXPECT_EQ(text(d, Key::title), "Title a");
  EXPECT_EQ(text(d, Key::albumTitle), "Title a");
  EXPECT_EQ(text(d, Key::artist), "unknown");
  EXPECT_FALSE(d.contains(Key::artwork));
  // Even after the main loop runs, nothing is published: only update hands the dictionary to the
  // centre.
  dispatch::MainRunLoop::shared().runPending();
  EXPECT_EQ(center->nowPlayingInfo(), std::nullopt);

  info.setMetadata(nullptr, metadata("b", "An Author"));
  EXPECT_EQ(text(info.nowPlayingInfo(), Key::artist), "An Author");
  // Missing metadata leaves the previous session's values in place.
  info.setMetadata(nullptr, std::nullopt);
  EXPECT_EQ(text(info.nowPlayingInfo(), Key::externalContentIdentifier), "b");
}

// A later call for the same session without artwork keeps the earlier artwork; a call for another
// session drops it, and shouldClearArtwork is also true for the shown session once it has no
// artwork.
TEST_F(NowPlayingInfoTest, ArtworkStaysWithItsSession) {
  auto artwork = std::make_shared<media::Artwork>(media::Artwork{{10, 20}, nullptr});
  info.setMetadata(artwork, metadata("a"));
  info.setMetadata(nullptr, metadata("a"));
  EXPECT_EQ(artworkSize(), (media::ImageSize{10, 20}));
  EXPECT_FALSE(info.shouldClearArtwork("a"));
  EXPECT_TRUE(info.shouldClearArtwork("b"));
  info.setMetadata(nullptr, metadata("b"));
  EXPECT_EQ(artworkSize(), std::nullopt);
  EXPECT_TRUE(info.shouldClearArtwork("b")) << "its own session, but no artwork";
}

TEST_F(NowPlayingInfoTest, UpdatePublishesOnTheMainQueueWithChapterOrItemTitle) {
  info.setMetadata(nullptr, metadata("a"));
  info.update("Chapter 2", 2, 5, 300, 42.5, 1.5f, 1.25f);
  // update only queues the publish, so the centre stays empty until the main loop runs.
  EXPECT_EQ(center->nowPlayingInfo(), std::nullopt) << "not before the main queue runs";
  dispatch::MainRunLoop::shared().runPending();
  auto published = center->nowPlayingInfo();
  ASSERT_TRUE(published);
  EXPECT_EQ(text(*published, Key::title), "Chapter 2");
  EXPECT_EQ(std::get<std::int64_t>(published->at(Key::chapterNumber)), 2);
  EXPECT_EQ(std::get<std::int64_t>(published->at(Key::chapterCount)), 5);
  EXPECT_EQ(std::get<double>(published->at(Key::playbackDuration)), 300);
  EXPECT_EQ(std::get<double>(published->at(Key::elapsedPlaybackTime)), 42.5);
  EXPECT_EQ(std::get<float>(published->at(Key::playbackRate)), 1.5f);
  EXPECT_EQ(std::get<float>(published->at(Key::defaultPlaybackRate)), 1.25f);
  EXPECT_EQ(*published, info.nowPlayingInfo());

  // Each case lacks at least one of chapter title, number and count; in all three the item title
  // is shown and both chapter keys are left out, so chapters appear only when all three are given.
  struct Missing {
    std::optional<std::string> title;
    std::optional<std::int64_t> number, count;
  };
  for (const auto& m : {Missing{std::nullopt, std::nullopt, std::nullopt}, Missing{"Chapter 3", 3, std::nullopt},
                        Missing{std::nullopt, 3, 5}}) {
    // A full chapter update first, so the next one must actively remove the chapter keys.
    info.update("Chapter 2", 2, 5, 300, 42.5, 1.5f, 1.25f);
    info.update(m.title, m.number, m.count, 1000, 50, 1.0f, 1.0f);
    dispatch::MainRunLoop::shared().runPending();
    published = center->nowPlayingInfo();
    EXPECT_EQ(text(*published, Key::title), "Title a");
    EXPECT_FALSE(published->contains(Key::chapterNumber));
    EXPECT_FALSE(published->contains(Key::chapterCount));
    EXPECT_EQ(std::get<double>(published->at(Key::playbackDuration)), 1000);
  }

  // With the dictionary cleared there is no item title to fall back on, so the title key stays
  // absent.
  info.setNowPlayingInfo({});  // what stopping playback leaves
  info.update(std::nullopt, std::nullopt, std::nullopt, 10, 1, 0, 1);
  dispatch::MainRunLoop::shared().runPending();
  EXPECT_FALSE(center->nowPlayingInfo()->contains(Key::title)) << "no album title to show";
}

TEST_F(NowPlayingInfoTest, CoverUrlByServerVersion) {
  // Version 2.16.9 carries the token in the query string; 2.17.0 asks without it.
  const std::pair<const char*, const char*> cases[] = {
      {"2.16.9", "http://127.0.0.1:9/api/items/li_a/cover?token=access-token"},
      {"2.17.0", "http://127.0.0.1:9/api/items/li_a/cover"},
  };
  for (const auto& [version, url] : cases) {
    setServer(version);
    // Cleared on each pass, so after the loop fetches holds only the 2.17.0 request.
    fetches.clear();
    info.setSessionMetadata(metadata("a"));
    ASSERT_EQ(fetches.size(), 1u) << version;
    EXPECT_EQ(fetches[0].url, url);
  }

  fetches[0].callback(image(30, 40));
  EXPECT_EQ(artworkSize(), (media::ImageSize{30, 40}));
  auto artwork = std::get<std::shared_ptr<const media::Artwork>>(info.nowPlayingInfo().at(Key::artwork));
  // The artwork's handler returns the one fetched image whatever size is asked, here 300 by 300
  // giving width 30.
  EXPECT_EQ(artwork->requestHandler({300, 300})->width, 30) << "the same image at any size";

  // The same session asks again, but keeps its current cover meanwhile, and a failed answer does
  // not remove it either.
  info.setSessionMetadata(metadata("a"));
  EXPECT_EQ(artworkSize(), (media::ImageSize{30, 40})) << "the same session keeps its cover meanwhile";
  fetches.back().callback(std::nullopt);  // data that is no image
  EXPECT_EQ(artworkSize(), (media::ImageSize{30, 40}));
}

// Three paths that fetch nothing: no current server, a stored local item without a cover, and a
// local item id with no stored item; the metadata is still written each time.
TEST_F(NowPlayingInfoTest, NoCoverWithoutServerOrLocalCover) {
  info.setSessionMetadata(metadata("a"));  // no current server
  LocalLibraryItem withoutCover;
  withoutCover.libraryItemId = "li_b";
  store::Store::open()->write([&](store::Transaction& tx) { tx.add(withoutCover); });
  auto local = metadata("b");
  local.isLocal = true;
  info.setSessionMetadata(local);
  local.itemId = "li_unknown";
  info.setSessionMetadata(local);
  EXPECT_TRUE(fetches.empty());
  EXPECT_EQ(artworkSize(), std::nullopt);
  EXPECT_EQ(text(info.nowPlayingInfo(), Key::externalContentIdentifier), "b");
}

TEST_F(NowPlayingInfoTest, ALocalCoverIsReadFromTheItemsFolder) {
  // The item's cover path is relative to the documents folder; the fetch gets it as a file URL.
  const auto cover = env.documents() / "li_b" / "cover.jpg";
  std::filesystem::create_directories(cover.parent_path());
  std::ofstream(cover) << "jpeg";
  LocalLibraryItem item;
  item.libraryItemId = "li_b";
  item._coverContentUrl = "li_b/cover.jpg";
  store::Store::open()->write([&](store::Transaction& tx) { tx.add(item); });
  auto local = metadata("b");
  local.isLocal = true;
  info.setSessionMetadata(local);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].url, fileUrlText(cover));
}

// A cover that arrives once another session's metadata is shown would put the older session's
// titles and cover back.
TEST_F(NowPlayingInfoTest, ALateCoverOfAnEarlierSessionIsDropped) {
  // Covers for "a" and "b" are both pending; answering "a" after "b" is shown must change nothing.
  setServer("2.17.0");
  info.setSessionMetadata(metadata("a", "Author A"));
  info.setSessionMetadata(metadata("b", "Author B"));
  ASSERT_EQ(fetches.size(), 2u);
  fetches[0].callback(image(1, 1));
  EXPECT_EQ(artworkSize(), std::nullopt);
  EXPECT_EQ(text(info.nowPlayingInfo(), Key::externalContentIdentifier), "b");
  EXPECT_EQ(text(info.nowPlayingInfo(), Key::artist), "Author B");

  fetches[1].callback(image(2, 2));
  EXPECT_EQ(artworkSize(), (media::ImageSize{2, 2}));

  // Here a cover for the latest requested session is dropped too, because the dictionary was
  // cleared after the request.
  info.setNowPlayingInfo({});  // stopped before the cover came
  info.setSessionMetadata(metadata("c"));
  info.setNowPlayingInfo({});
  fetches.back().callback(image(3, 3));
  EXPECT_TRUE(info.nowPlayingInfo().empty());
}

// The server client's fetch: a plain GET of the cover, without the bearer header, whose image
// becomes the artwork.
TEST_F(NowPlayingInfoTest, TheCoverComesFromTheServerWithoutTheBearerHeader) {
  // A real request path: ApiClient fetches from a local fake server, and the promise is set after
  // the callback so the wait covers the artwork write.
  FakeMediaServer server;
  std::vector<std::uint8_t> png;
  const std::vector<std::uint8_t> pixels(3 * 2 * 4, 200);
  // stb hands the encoded PNG over in chunks; the callback appends each to png. The image is 3 by
  // 2 with four channels, so rows are 12 bytes.
  stbi_write_png_to_func(
      [](void* out, void* data, int size) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(out);
        bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &png, 3, 2, 4, pixels.data(), 3 * 4);
  FakeAnswer cover = FakeAnswer::text(std::string(png.begin(), png.end()));
  cover.contentType = "image/png";
  server.answer("GET", "/api/items/li_a/cover", cover);
  setServer("2.17.0", server.address());
  std::promise<void> fetched;
  info.setImageFetch([&](const std::string& url, auto callback) {
    ApiClient::fetchImage(url, [&, callback](std::optional<media::Image> image) {
      callback(std::move(image));
      fetched.set_value();
    });
  });

  info.setSessionMetadata(metadata("a"));
  // Waits at most patience, so a fetch that never answers fails the test instead of hanging it.
  ASSERT_EQ(fetched.get_future().wait_for(patience), std::future_status::ready);
  EXPECT_EQ(artworkSize(), (media::ImageSize{3, 2}));
  const auto requests = server.requestsTo("/api/items/li_a/cover");
  ASSERT_EQ(requests.size(), 1u);
  // The cover is asked for without any Authorization header.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace ltv::test
