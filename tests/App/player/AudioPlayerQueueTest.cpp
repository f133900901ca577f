// The engine's construction, track queue, URL forms, item status and end of the queue.

#include <cmath>
#include <fstream>
#include <limits>

#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/util/Files.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/player/PlayerFixture.hpp"

namespace ltv::test {
namespace {

using media::ItemStatus;

// Fixture that adds one helper for reading back what the engine put into the fake platform
// player's queue.
class AudioPlayerQueue : public PlayerFixture {
 protected:
  // Collects the asset URL of every item, in the order the platform player holds them, so a test
  // can compare the whole queue with one expected list.
  std::vector<std::string> urlsOfPlatformQueue() const {
    std::vector<std::string> urls;
    for (const auto& item : platform->items()) urls.push_back(item->asset().url);
    return urls;
  }
};

// One session layout for the start-index test: its track plans, the session time, the index the
// engine must start on, and the content paths whose items it must insert.
struct IndexCase {
  const char* name;
  std::vector<TrackPlan> tracks;
  double time;
  std::int64_t index;
  std::vector<std::string> queue;  // the content paths of the items inserted
};

// The start track holds the session time, and the queue runs from it to the end: at 150 in tracks
// of 0–100, 100–200 and 200–300 the engine starts on index 1 and queues /track/1 and /track/2. A
// fractional end counts as floored, so with a first end of 100.7, 99.9 stays in track 0 while
// 100.3 is already in track 1. A time past the end takes the last track, and no tracks gives index
// 0 with nothing queued.
TEST_F(AudioPlayerQueue, StartsOnTheTrackThatHoldsTheSessionTime) {
  // A content path the engine makes no item from, so its track is left out of the queue while the
  // later tracks keep their own indexes.
  const std::string noPath = "not-a-path";
  const IndexCase cases[] = {
      {"middle track", {{0, 100}, {100, 100}, {200, 100}}, 150, 1, {"/track/1", "/track/2"}},
      {"before a fractional end", {{0, 100.7}, {100.7, 100}}, 99.9, 0, {"/track/0", "/track/1"}},
      {"in the floored fraction", {{0, 100.7}, {100.7, 100}}, 100.3, 1, {"/track/1"}},
      {"just before an end", {{0, 100}, {100, 100}}, 99.9, 0, {"/track/0", "/track/1"}},
      {"on an end", {{0, 100}, {100, 100}}, 100.0, 1, {"/track/1"}},
      {"beyond the last track", {{0, 100}, {100, 100}}, 500, 1, {"/track/1"}},
      {"no tracks", {}, 50, 0, {}},
      // A track without an item shifts no later track.
      {"after a track without item", {{0, 100}, {100, 100, noPath}, {200, 100}}, 250, 2, {"/track/2"}},
      {"in a track without item", {{0, 100}, {100, 100, noPath}, {200, 100}}, 150, 2, {"/track/2"}},
  };
  // Each case makes its own session and engine and destroys the engine at the end, so no items or
  // log lines of one case are checked against the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeSession(c.tracks, c.time);
    makePlayer();
    EXPECT_EQ(player->currentTrackIndex(), c.index);
    std::vector<std::string> expected;
    // Every expected URL is the server address followed by the track's content path.
    for (const auto& path : c.queue) expected.push_back(kAddress + path);
    EXPECT_EQ(urlsOfPlatformQueue(), expected);
    // The logged count of items is the number queued, not the number of tracks in the session.
    EXPECT_TRUE(logged("Setting player items " + std::to_string(c.queue.size())));
    player->destroy();
  }
}

// An empty track list posts only "failed", and the engine neither starts nor reports a time,
// although it still logs the index it picked for time 30.
TEST_F(AudioPlayerQueue, ASessionWithoutPlayableTracksFailsAndHasNoTime) {
  makeSession({}, 30);
  makePlayer();
  EXPECT_EQ(notifications(), std::vector<std::string>{"failed"});
  EXPECT_EQ(player->status(), PlayerStatus::uninitialized);
  EXPECT_EQ(player->getCurrentTime(), std::nullopt);
  EXPECT_TRUE(logged("Starting track index 0 for start time 30.0"));
}

// One URL case: setUp edits the session and its only track before they are stored; an empty url
// means the track must get no item; bearer says whether an Authorization header is expected;
// logLine, when set, must appear in the log.
struct UrlCase {
  const char* name;
  std::int64_t playMethod;
  const char* serverVersion;
  std::function<void(PlaybackSession&, AudioTrack&)> setUp;
  std::string url;  // "" for no item
  bool bearer;
  double forwardBuffer;
  const char* logLine;
};

// The cases show the forms: direct play (method 0) on 2.21.9 asks for the server file by its ino
// with a token, while on 2.22.0 it asks for the session's track by its index. Methods 1 and 2
// stream the content path with a bearer header, and method 2 in its case also sets a forward
// buffer of 50. Method 3 plays the stored local file, or falls back to the token URL and logs why.
// A content path beginning with "@" or a missing path gives no item, since the header would go
// along with the request.
TEST_F(AudioPlayerQueue, BuildsEachTrackUrlByPlayMethodAndServerVersion) {
  // The local-file case needs a real file under the documents folder and a stored record of it
  // whose content URL is relative to that folder.
  const auto documents = env.documents();
  std::filesystem::create_directories(documents / "li_1");
  std::ofstream(documents / "li_1" / "a.mp3") << "audio";
  LocalFile file;
  file.id = "lf-1";
  file._contentUrl = "li_1/a.mp3";
  store::Store::open()->write([&](store::Transaction& tx) { tx.add(file); });

  // The track's metadata path matches the second audio file, so the expected URL carries its ino-7
  // and not the first file's ino-other.
  const auto withServerFile = [](PlaybackSession& s, AudioTrack& t) {
    t.metadata = FileMetadata{"a.mp3", ".mp3", "/books/a.mp3", "a.mp3", 5};
    LibraryItem item;
    item.id = "li_1";
    item.media = MediaType{};
    item.media->audioFiles = {AudioFile{1, "ino-other", FileMetadata{"b.mp3", ".mp3", "/books/b.mp3", "b.mp3", 5}},
                              AudioFile{2, "ino-7", FileMetadata{"a.mp3", ".mp3", "/books/a.mp3", "a.mp3", 5}}};
    s.libraryItem = item;
  };
  // The session names ep-1, and the first episode has no audio file, so the ino must come from the
  // named episode.
  const auto withEpisodeFile = [](PlaybackSession& s, AudioTrack& t) {
    t.metadata = FileMetadata{"e.mp3", ".mp3", "/podcasts/e.mp3", "e.mp3", 5};
    LibraryItem item;
    item.id = "li_1";
    item.media = MediaType{};
    PodcastEpisode without;
    without.id = "ep-0";
    PodcastEpisode episode;
    episode.id = "ep-1";
    episode.audioFile = AudioFile{1, "ino-ep", FileMetadata{"e.mp3", ".mp3", "/podcasts/e.mp3", "e.mp3", 5}};
    item.media->episodes = {without, episode};
    s.libraryItem = item;
    s.episodeId = "ep-1";
  };
  // Used both by older-server direct play and by local tracks that fall back to streaming.
  const std::string tokenFile = std::string(kAddress) + "/api/items/li_1/file/ino-7?token=" + kToken;
  const UrlCase cases[] = {
      {"direct play, older server", 0, "2.21.9", withServerFile, tokenFile, false, 0, nullptr},
      {"direct play of an episode, older server", 0, "2.21.9", withEpisodeFile,
       std::string(kAddress) + "/api/items/li_1/file/ino-ep?token=" + kToken, false, 0, nullptr},
      {"direct play, newer server", 0, "2.22.0", withServerFile,
       std::string(kAddress) + "/public/session/session-1/track/4", false, 0, nullptr},
      {"direct play of a track without index", 0, "2.22.0", [](PlaybackSession&, AudioTrack& t) { t.index.reset(); },
       std::string(kAddress) + "/public/session/session-1/track/1", false, 0, nullptr},
      {"streamed", 1, "2.22.0", nullptr, std::string(kAddress) + "/s/a.mp3", true, 0, nullptr},
      {"streamed with a forward buffer", 2, "2.21.9", nullptr, std::string(kAddress) + "/s/a.mp3", true, 50, nullptr},
      {"local file", 3, "2.22.0", [](PlaybackSession&, AudioTrack& t) { t.localFileId = "lf-1"; },
       fileUrlText(documents / "li_1" / "a.mp3"), false, 0, nullptr},
      {"local file not stored", 3, "2.22.0",
       [&](PlaybackSession& s, AudioTrack& t) {
         // The fall-back needs a server file to build its URL from, so this case starts from the
         // same set-up as direct play.
         withServerFile(s, t);
         t.localFileId = "lf-gone";
       },
       tokenFile, false, 0, "Unable to play local file. Resulting to streaming lf-gone"},
      {"local track without file id", 3, "2.22.0", withServerFile, tokenFile, false, 0,
       "Unable to play local file. Resulting to streaming Unknown"},
      // The bearer token must not reach another host.
      {"streamed from a path that names a host", 1, "2.22.0",
       [](PlaybackSession&, AudioTrack& t) { t.contentUrl = "@evil.example/a.mp3"; }, "", false, 0, nullptr},
      {"streamed without a path", 2, "2.22.0", [](PlaybackSession&, AudioTrack& t) { t.contentUrl.reset(); }, "", false,
       0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setServerVersion(c.serverVersion);
    // One track at /s/a.mp3 with index 4, so the newer-server URL shows the track's own index; a
    // track without one gets 1.
    makeSession({{0, 100, "/s/a.mp3"}}, 0);
    session.playMethod = c.playMethod;
    session.audioTracks[0].index = 4;
    // setUp runs after the defaults and before the session is stored, so its edits are what the
    // engine reads.
    if (c.setUp) c.setUp(session, session.audioTracks[0]);
    storeSession();
    makePlayer();
    if (c.url.empty()) {
      EXPECT_TRUE(player->allPlayerItems().empty());
    } else {
      ASSERT_EQ(player->allPlayerItems().size(), 1u);
      const auto& item = *player->allPlayerItems()[0].item;
      EXPECT_EQ(item.asset().url, c.url);
      std::map<std::string, std::string> headers;
      // Only the streamed cases expect a header; every other case expects no header fields at all.
      if (c.bearer) headers["Authorization"] = std::string("Bearer ") + kToken;
      EXPECT_EQ(item.asset().httpHeaderFields, headers);
      EXPECT_EQ(item.preferredForwardBufferDuration(), c.forwardBuffer);
    }
    if (c.logLine) {
      EXPECT_TRUE(logged(c.logLine));
    }
    player->destroy();
  }
}

// The seek is relative to the track: time 150 lies 50 s into the track that starts at 100. Not
// asked to play, the engine stays paused at rate 0.
TEST_F(AudioPlayerQueue, FirstReadyItemSeeksToTheSessionTimeAndWaits) {
  makeSession({{0, 100}, {100, 100}}, 150);
  makePlayer(false);
  EXPECT_EQ(player->status(), PlayerStatus::paused);
  EXPECT_EQ(platform->rate(), 0.0f);
  ASSERT_FALSE(platform->seeks().empty());
  EXPECT_EQ(platform->seeks().back().time, 50);
  EXPECT_TRUE(logged("queueStatusObserver: Current Item Ready to play. PlayWhenReady: false"));
}

// Playing when ready happens once: the flag is cleared, the only seek is the one that starts
// playback, and the audio session is activated a single time.
TEST_F(AudioPlayerQueue, FirstReadyItemPlaysWhenAskedToOnce) {
  makeSession({{0, 100}, {100, 100}}, 150);
  makePlayer(true);
  EXPECT_EQ(player->status(), PlayerStatus::playing);
  EXPECT_FALSE(player->playWhenReady());
  EXPECT_EQ(platform->rate(), 1.0f);
  EXPECT_EQ(platform->seeks().size(), 1u) << "one seek, the one that starts playback";
  EXPECT_EQ(audioSession->activations(), std::vector<bool>{true});
  EXPECT_TRUE(logged("PLAY: Resuming playback"));
}

// The speed an engine is made with may come from stored settings of an older version: what is no
// speed plays at 1.0, and one past the range at its end, so neither reaches the platform player.
TEST_F(AudioPlayerQueue, ItPlaysAtTheSpeedItWasMadeWithHeldWithinTheRange) {
  // The cases show the range is 0.5 to 2.0: infinities, NaN, zero and negatives play at 1.0,
  // 3.0e38 is held at 2.0 and 0.1 at 0.5.
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> cases[] = {{1.25f, 1.25f}, {inf, 1.0f},   {-inf, 1.0f},    {std::nanf(""), 1.0f},
                                           {0.0f, 1.0f},   {-1.0f, 1.0f}, {3.0e38f, 2.0f}, {0.1f, 0.5f}};
  for (const auto& [asked, played] : cases) {
    SCOPED_TRACE(asked);
    makeSession({{0, 100}}, 0);
    makePlayer(true, asked);
    // The held rate, not the asked one, reaches the rate manager and both rates of the platform
    // player.
    EXPECT_EQ(player->rateManager().defaultRate(), played);
    EXPECT_EQ(platform->defaultRate(), played);
    EXPECT_EQ(platform->rate(), played);
    player->destroy();
  }
}

// With items that never become ready, play and pause leave the engine uninitialized, seeking
// nothing and logging no pause.
TEST_F(AudioPlayerQueue, UntilAnItemIsReadyPlayAndPauseDoNothing) {
  options.itemsReadyWhenCurrent = false;
  makeSession({{0, 100}}, 20);
  makePlayer(false);
  player->play(true, false);
  player->pause();
  EXPECT_TRUE(platform->seeks().empty());
  EXPECT_FALSE(logged("PAUSE: Pausing playback"));
  EXPECT_EQ(player->status(), PlayerStatus::uninitialized);

  // Only a play that is initializing moves it on; the fake platform player finishes its seek at
  // once, so the status is playing right away.
  player->play(false, true);  // initializing
  EXPECT_EQ(player->status(), PlayerStatus::playing) << "the seek finished at once";
}

// The item's error text is carried into the log, and "failed" follows the item's update.
TEST_F(AudioPlayerQueue, AFailedItemReportsItsError) {
  options.itemsReadyWhenCurrent = false;
  makeSession({{0, 100}}, 0);
  makePlayer(false);
  platform->currentItem()->setStatus(ItemStatus::failed, "connection refused");
  EXPECT_TRUE(logged("queueStatusObserver: FAILED connection refused"));
  EXPECT_EQ(notifications(), (std::vector<std::string>{"update", "failed"}));
}

// Tracks 0–10 and 10–15 from time 8: two ticks reach 10 and track 1, five more reach 15 and the
// end of the queue. The audio session is deactivated, yet the status stays playing.
TEST_F(AudioPlayerQueue, TheEndOfTheQueueDeactivatesTheSessionAndKeepsTheStatus) {
  makeSession({{0, 10}, {10, 5}}, 8);
  makePlayer(true);
  tick(2);
  EXPECT_EQ(player->currentTrackIndex(), 1);
  EXPECT_TRUE(logged("New Current track index 1"));
  tick(5);
  EXPECT_EQ(platform->currentItem(), nullptr);
  EXPECT_TRUE(logged("Player ended or next item is nil, marking ended"));
  EXPECT_EQ(audioSession->activations(), (std::vector<bool>{true, false}));
  EXPECT_EQ(player->status(), PlayerStatus::playing);
  int itemEnded = 0;
  for (const auto& line : logLines()) itemEnded += line == "WARNING: Item ended";
  EXPECT_EQ(itemEnded, 3) << "the first insertion, the change of track and the end";
}

// No session is stored here, so the engine cannot fetch one; destroying it still posts "closed"
// and "sleep.ended" after the "failed", but logs no pause.
TEST_F(AudioPlayerQueue, WithoutItsSessionTheEngineStaysUninitialized) {
  makePlayer(true);
  EXPECT_TRUE(logged("Failed to fetch playback session. Player will not initialize"));
  EXPECT_EQ(player->status(), PlayerStatus::uninitialized);
  EXPECT_TRUE(player->allPlayerItems().empty());
  player->destroy();
  EXPECT_FALSE(logged("PAUSE: Pausing playback"));
  EXPECT_EQ(notifications(), (std::vector<std::string>{"failed", "closed", "sleep.ended"}));
}

// Destroying a playing engine pauses it first, then empties the platform player and deactivates
// the audio session; "closed" and "sleep.ended" are the last two notifications.
TEST_F(AudioPlayerQueue, DestroyPausesEmptiesThePlayerAndPostsTheEnd) {
  makeSession({{0, 100}}, 10);
  makePlayer(true);
  player->destroy();
  EXPECT_TRUE(logged("PAUSE: Pausing playback"));
  EXPECT_EQ(platform->currentItem(), nullptr);
  EXPECT_EQ(platform->rate(), 0.0f);
  auto posted = notifications();
  ASSERT_GE(posted.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(posted.end() - 2, posted.end()),
            (std::vector<std::string>{"closed", "sleep.ended"}));
  EXPECT_FALSE(audioSession->isActive());
}

}  // namespace
}  // namespace ltv::test
