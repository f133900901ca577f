/*
 * Tests LocalLibraryItem operations: linking a media copy's tracks, podcast episodes and ebook to
 * local files by filename, building a local item from a server item, adding files to a podcast,
 * starting playback sessions, and deleting. Sessions read stored LocalMediaProgress by an id of
 * the item id, with "-" and the episode id for episodes. ManualClockScope holds the clock still so
 * a session's start time can be predicted. A media copy that cannot be made, such as one holding a
 * NaN duration, is logged and left out, which LogCapture checks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "App/Shared/util/DaoExtensions.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/items/RecordCases.hpp"
#include "tests/platform/dispatch/ManualClockScope.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::Store;
using store::Transaction;

// Gives each file the content URL "li/" plus its id, so a linked ebook's URL can be traced back to
// its file.
LocalFile fileNamed(std::optional<std::string> name, std::string id,
                    std::optional<std::string> mimeType = "audio/mpeg") {
  LocalFile file;
  file.id = std::move(id);
  file.filename = std::move(name);
  file.mimeType = std::move(mimeType);
  file._contentUrl = "li/" + file.id;
  return file;
}

// A nameless track gets no metadata at all, not metadata with an empty name.
AudioTrack trackNamed(std::optional<std::string> name, double duration = 10) {
  AudioTrack track;
  track.duration = duration;
  track.mimeType = "audio/mpeg";
  if (name) {
    track.metadata = FileMetadata{};
    track.metadata->filename = *name;
  }
  return track;
}

PodcastEpisode episodeWith(std::string id, std::optional<AudioTrack> track) {
  PodcastEpisode episode;
  episode.id = std::move(id);
  episode.title = "Episode " + episode.id;
  episode.audioTrack = std::move(track);
  return episode;
}

class LocalItemOperationsTest : public testing::Test {
 protected:
  // A connection that is never registered; only its address and user id reach the items built from
  // it.
  ServerConnectionConfig server() const {
    ServerConnectionConfig config;
    config.address = "https://media.example.org";
    config.userId = "usr_1";
    return config;
  }

  dispatch::test::ManualClockScope clock;
  AppEnvironment env;
};

TEST_F(LocalItemOperationsTest, SetMediaLinksTracksToFilesByName) {
  struct Linked {
    std::optional<std::string> fileId;
    std::optional<std::int64_t> serverIndex;
    // Pairs a track's linked local file id with its position in the server's track list.
    bool operator==(const Linked&) const = default;
  };
  struct Case {
    const char* name;
    std::string mediaType;
    MediaType media;
    std::vector<LocalFile> files;
    std::vector<Linked> links;          // of the copy's tracks, or its episodes' tracks
    std::vector<std::string> episodes;  // the podcast's remaining episodes
    std::optional<std::string> ebookFileId;
  };
  auto book = [](std::vector<AudioTrack> tracks, std::optional<std::string> ebookName = std::nullopt) {
    MediaType media;
    media.tracks = std::move(tracks);
    if (ebookName) {
      media.ebookFile = EBookFile{};
      media.ebookFile->metadata = FileMetadata{};
      media.ebookFile->metadata->filename = *ebookName;
    }
    return media;
  };
  MediaType ebookWithoutName = book({});
  ebookWithoutName.ebookFile = EBookFile{};
  MediaType podcast;
  podcast.episodes = {episodeWith("e1", trackNamed("e1.mp3")), episodeWith("e2", trackNamed("e2.mp3")),
                      episodeWith("e3", trackNamed("e3.mp3")), episodeWith("e4", std::nullopt)};
  // Matching is by filename. Track serverIndex is the track's position, 1 for b.mp3. With
  // duplicate names the later file wins for a track but the first for the ebook. A nameless file
  // matches a track without metadata, yet never an unnamed ebook. Podcast episodes with no
  // matching file are dropped, kept in media order rather than file order. Other media types get
  // no links.
  const std::vector<Case> cases = {
      {"OnlyTheDownloadedTrack",
       "book",
       book({trackNamed("a.mp3"), trackNamed("b.mp3")}),
       {fileNamed("b.mp3", "fb")},
       {{std::nullopt, std::nullopt}, {"fb", 1}},
       {},
       std::nullopt},
      {"LaterDuplicateWins",
       "book",
       book({trackNamed("a.mp3")}),
       {fileNamed("a.mp3", "f1"), fileNamed("a.mp3", "f2")},
       {{"f2", 0}},
       {},
       std::nullopt},
      {"NamelessFileAndTrackWithoutMetadata",
       "book",
       book({trackNamed(std::nullopt)}),
       {fileNamed(std::nullopt, "f0")},
       {{"f0", 0}},
       {},
       std::nullopt},
      {"EbookByName", "book", book({}, "x.epub"), {fileNamed("x.epub", "fx"), fileNamed("x.epub", "fy")}, {}, {}, "fx"},
      {"EbookNeverToANamelessFile", "book", ebookWithoutName, {fileNamed(std::nullopt, "f0")}, {}, {}, std::nullopt},
      {"PodcastKeepsDownloadedEpisodes",
       "podcast",
       podcast,
       {fileNamed("e3.mp3", "f3"), fileNamed("e1.mp3", "f1"), fileNamed(std::nullopt, "f0")},
       {{"f1", 0}, {"f3", 0}},
       {"e1", "e3"},
       std::nullopt},
      {"OtherMediaTypeIsLeftUnlinked",
       "music",
       book({trackNamed("a.mp3")}),
       {fileNamed("a.mp3", "fa")},
       {{std::nullopt, std::nullopt}},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalLibraryItem item;
    item.mediaType = c.mediaType;
    item.setMedia(c.files, c.media);
    ASSERT_TRUE(item.media);
    std::vector<Linked> links;
    std::vector<std::string> episodes;
    for (const auto& t : item.media->tracks) links.push_back({t.localFileId, t.serverIndex});
    for (const auto& e : item.media->episodes) {
      // Episode links are only gathered for podcasts.
      if (c.mediaType != "podcast") continue;
      links.push_back({e.audioTrack->localFileId, e.audioTrack->serverIndex});
      episodes.push_back(e.id);
    }
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(episodes, c.episodes);
    const auto& ebook = item.media->ebookFile;
    EXPECT_EQ(ebook ? ebook->localFileId : std::nullopt, c.ebookFileId);
    // A linked ebook also takes its file's content URL.
    if (c.ebookFileId) EXPECT_EQ(ebook->_contentUrl, "li/" + *c.ebookFileId);
  }
}

// Without media nothing is set. A media copy with a NaN duration cannot be made, so setMedia logs
// exactly one record and leaves the media unset.
TEST_F(LocalItemOperationsTest, SetMediaWithoutMediaOrWithoutACopyChangesNothing) {
  LocalLibraryItem item;
  item.mediaType = "book";
  item.setMedia({}, std::nullopt);
  EXPECT_FALSE(item.media);

  MediaType unencodable;
  unencodable.duration = std::nan("");
  LogCapture log;
  item.setMedia({}, unencodable);
  EXPECT_FALSE(item.media);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].text, "[DaoExtensions.cpp] Failed to copy the media of a local library item");
}

TEST_F(LocalItemOperationsTest, CreationFromAServerItem) {
  const auto book = decodeJson<LibraryItem>(fixture("book-item.json"));
  const auto config = server();
  const std::vector<LocalFile> files = {fileNamed("02 - The Ice.mp3", "f2")};
  // Arguments: server item, content path, connection, local files, cover path.
  const LocalLibraryItem item(book, book.id, config, files, book.id + "/cover.jpg");
  // A new id is made with the "local_" prefix; it is not taken from the server item.
  EXPECT_TRUE(item.id.starts_with("local_"));
  EXPECT_EQ(item._contentUrl, book.id);
  EXPECT_EQ(item._coverContentUrl, book.id + "/cover.jpg");
  EXPECT_EQ(item.mediaType, "book");
  EXPECT_EQ(item.libraryItemId, book.id);
  EXPECT_EQ(item.serverConnectionConfigId, config.id);
  EXPECT_EQ(item.serverAddress, config.address);
  EXPECT_EQ(item.serverUserId, "usr_1");
  EXPECT_EQ(item.basePath, "");
  EXPECT_FALSE(item.isInvalid);
  ASSERT_EQ(item.localFiles.size(), 1u);
  // Only the second track matches the given file, so it is linked with serverIndex 1 and the first
  // stays unlinked.
  EXPECT_EQ(item.media->tracks[1].localFileId, "f2");
  EXPECT_EQ(item.media->tracks[1].serverIndex, 1);
  EXPECT_FALSE(item.media->tracks[0].localFileId);
}

TEST_F(LocalItemOperationsTest, AddFilesTakesPlayableFilesOfAPodcast) {
  auto podcastItem = decodeJson<LibraryItem>(fixture("podcast-item.json"));
  const auto& episodes = podcastItem.media->episodes;
  auto nameOf = [&](std::size_t i) { return episodes[i].audioTrack->metadata->filename; };
  LocalLibraryItem item(podcastItem, podcastItem.id, server(), {fileNamed(nameOf(0), "f0")}, std::nullopt);
  ASSERT_EQ(item.media->episodes.size(), 1u);

  // Of these seven files, five are kept in order: the octet-stream file naming an episode, the mp4
  // video, the m4a audio and the "audiobook/x" file. The jpg, the webm and the untyped file naming
  // an episode are dropped. Only the episode whose file was kept is added, linked to f1.
  item.addFiles({fileNamed(nameOf(1), "f1", "application/octet-stream"), fileNamed("v.mp4", "fv", "video/mp4"),
                 fileNamed("a.m4a", "fa", "audio/mp4"), fileNamed("x", "fx", "audiobook/x"),
                 fileNamed("cover.jpg", "fc", "image/jpg"), fileNamed("w.webm", "fw", "video/webm"),
                 fileNamed(nameOf(2), "fn", std::nullopt)},
                podcastItem);
  std::vector<std::string> ids;
  for (const auto& f : item.localFiles) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f0", "f1", "fv", "fa", "fx"}));
  ASSERT_EQ(item.media->episodes.size(), 2u);
  EXPECT_EQ(item.media->episodes[1].audioTrack->localFileId, "f1");

  LocalLibraryItem book;
  book.mediaType = "book";
  // A book throws LibraryItemDownloadError and takes no files.
  try {
    book.addFiles({fileNamed("a.mp3", "fa")}, podcastItem);
    ADD_FAILURE() << "a book took files";
  } catch (const LibraryItemDownloadError& e) {
    EXPECT_STREQ(e.what(), "Only podcasts are supported for this function");
  }
  EXPECT_TRUE(book.localFiles.empty());
}

TEST_F(LocalItemOperationsTest, SessionOfABookStartsAtItsStoredProgress) {
  const auto bookItem = decodeJson<LibraryItem>(fixture("book-item.json"));
  LocalLibraryItem item(bookItem, bookItem.id, server(), {}, bookItem.id + "/cover.jpg");
  // Progress made from the item alone gets the item's id, which is the id a book's session looks
  // up.
  LocalMediaProgress progress(item, std::nullopt);
  progress.currentTime = 1234.567;
  Store::open()->write([&](Transaction& tx) { tx.add(progress); });

  const PlaybackSession session = item.getPlaybackSession(std::nullopt);
  EXPECT_EQ(session.currentTime, 1234.567);
  EXPECT_EQ(session.playMethod, PlaybackSession::kLocal);
  // startedAt is the held clock's seconds since 1970 times 1000, so milliseconds, and updatedAt
  // starts equal to it.
  EXPECT_EQ(session.startedAt, clock.clock().secondsSince1970() * 1000);
  EXPECT_EQ(session.startedAt, session.updatedAt);
  EXPECT_EQ(session.localMediaProgressId(), item.id);
  EXPECT_EQ(session.libraryItemId, bookItem.id);
  EXPECT_EQ(session.userId, "usr_1");
  EXPECT_EQ(session.displayTitle, "The Salt Road");
  EXPECT_EQ(session.displayAuthor, "Mara Lindqvist");
  EXPECT_EQ(session.duration, item.getDuration());
  EXPECT_EQ(session.audioTracks, item.media->tracks);
  EXPECT_EQ(session.chapters, item.media->chapters);
  EXPECT_EQ(session.coverPath, item.coverContentUrl());
  EXPECT_FALSE(session.libraryItem);
  EXPECT_TRUE(session.isActiveSession);
  EXPECT_EQ(session.serverUpdatedAt, 0);
  // Each call starts a new session with a new id.
  EXPECT_NE(session.id, item.getPlaybackSession(std::nullopt).id);
}

TEST_F(LocalItemOperationsTest, SessionOfAnEpisode) {
  const auto podcastItem = decodeJson<LibraryItem>(fixture("podcast-item.json"));
  LocalLibraryItem item;
  item.mediaType = "podcast";
  item.media = podcastItem.media;
  const PodcastEpisode episode = podcastItem.media->episodes[0];

  const PlaybackSession session = item.getPlaybackSession(episode);
  EXPECT_EQ(session.currentTime, 0);  // no stored progress
  EXPECT_EQ(session.episodeId, episode.id);
  // An episode's progress id is the item id, "-" and the episode id. The session holds only the
  // episode's track and duration, and its chapters are the item's followed by the episode's.
  EXPECT_EQ(session.localMediaProgressId(), item.id + "-" + episode.id);
  ASSERT_EQ(session.audioTracks.size(), 1u);
  EXPECT_EQ(session.audioTracks[0], *episode.audioTrack);
  EXPECT_EQ(session.duration, episode.audioTrack->duration);
  EXPECT_EQ(session.displayTitle, episode.title);
  EXPECT_EQ(session.chapters.size(), podcastItem.media->chapters.size() + episode.chapters.size());

  // The episode starts from its own progress, not from the whole item's.
  for (const auto& [progressId, currentTime] :
       {std::pair{item.id, 111.0}, std::pair{item.id + "-" + episode.id, 222.0}}) {
    LocalMediaProgress progress;
    progress.id = progressId;
    progress.currentTime = currentTime;
    Store::open()->write([&](Transaction& tx) { tx.add(progress); });
  }
  EXPECT_EQ(item.getPlaybackSession(episode).currentTime, 222.0);

  // Without an audio track the session holds the media's tracks and the item's duration.
  const PlaybackSession bare = item.getPlaybackSession(episodeWith("e9", std::nullopt));
  EXPECT_EQ(bare.audioTracks, item.media->tracks);
  EXPECT_EQ(bare.duration, item.getDuration());
  EXPECT_EQ(bare.displayTitle, podcastItem.media->metadata->title);
}

// A track with a NaN duration cannot be copied, so the session leaves it out, keeps the rest and
// logs one record.
TEST_F(LocalItemOperationsTest, SessionLeavesOutATrackThatCannotBeCopied) {
  LocalLibraryItem item;
  item.mediaType = "book";
  item.media = MediaType{};
  item.media->tracks = {trackNamed("a.mp3", 5), trackNamed("b.mp3", std::nan(""))};
  LogCapture log;
  const PlaybackSession session = item.getPlaybackSession(std::nullopt);
  ASSERT_EQ(session.audioTracks.size(), 1u);
  EXPECT_EQ(session.audioTracks[0].metadata->filename, "a.mp3");
  EXPECT_EQ(log.records().size(), 1u);
}

// Deleting removes the item and its own file records, but not an unrelated file or the progress
// stored under the item's id.
TEST_F(LocalItemOperationsTest, DeleteRemovesTheFileRecordsAndKeepsTheProgress) {
  LocalLibraryItem item;
  item.mediaType = "book";
  item.localFiles = {fileNamed("a.mp3", "fa"), fileNamed("b.mp3", "fb")};
  LocalFile unrelated = fileNamed("c.mp3", "fc");
  LocalMediaProgress progress(item, std::nullopt);
  auto store = Store::open();
  store->write([&](Transaction& tx) {
    tx.add(item);
    tx.add(unrelated);
    tx.add(progress);
  });

  // With its file rows reset, this unstored item refers to nothing in the store, so all three
  // files survive.
  LocalLibraryItem unstored;
  unstored.localFiles = item.localFiles;
  for (auto& f : unstored.localFiles) f.storeRow.reset();
  store->write([&](Transaction& tx) { unstored.deleteFromStore(tx); });
  EXPECT_EQ(store->objects<LocalFile>().size(), 3u);

  store->write([&](Transaction& tx) { store->object<LocalLibraryItem>(item.id)->deleteFromStore(tx); });
  EXPECT_FALSE(store->object<LocalLibraryItem>(item.id));
  ASSERT_EQ(store->objects<LocalFile>().size(), 1u);
  EXPECT_EQ(store->objects<LocalFile>()[0].id, "fc");
  EXPECT_TRUE(store->object<LocalMediaProgress>(item.id));
}

}  // namespace
}  // namespace ltv::test
