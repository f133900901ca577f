/*
 * Tests LocalMediaProgress, the on-device progress for a downloaded item or one of its episodes,
 * under a manual clock so that timestamps are exact. It covers building a record from an item and
 * an optional episode or from the server's progress, and updating it from a playback session. It
 * also covers the finished flag and its 99 percent threshold, ebook and server updates, the JSON
 * decoding rules and keys, and a progress that is not a number surviving the store. The
 * FetchOrCreate fixture stores the podcast item first. It then checks that
 * fetchOrCreateLocalMediaProgress returns a stored record unchanged, creates and stores one when
 * needed, and returns nothing when no item is stored.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "App/Shared/records/LocalMediaProgress.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/records/SampleDocuments.hpp"
#include "tests/platform/dispatch/ManualClockScope.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/RecordTestSupport.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;
using store::Store;
using store::Transaction;

constexpr double kNowMs = 1'700'000'000'000.0;  // the manual clock's start
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

class LocalMediaProgressTest : public testing::Test {
 protected:
  // A downloaded podcast local_X with episodes E1 (120 s) and E2 (no duration), of server item li_X.
  static LocalLibraryItem podcast() {
    LocalLibraryItem item;
    item.id = "local_X";
    item.mediaType = "podcast";
    item.libraryItemId = "li_X";
    item.serverConnectionConfigId = "conn_1";
    item.serverAddress = "https://media.example.org";
    item.serverUserId = "usr_1";
    item.media = MediaType{};
    PodcastEpisode e1, e2;
    e1.id = "E1";
    e1.duration = 120;
    e2.id = "E2";
    item.media->episodes = {e1, e2};
    // Two 30 s tracks give the whole item the 60 s duration the tests expect.
    AudioTrack track;
    track.duration = 30;
    item.media->tracks = {track, track};
    return item;
  }

  // Builds a session whose track durations add up to the total that progress is measured against;
  // for example, 990 s over {600, 400} gives 0.99.
  static PlaybackSession sessionAt(double currentTime, std::vector<double> trackDurations) {
    PlaybackSession session;
    session.currentTime = currentTime;
    for (double d : trackDurations) {
      AudioTrack track;
      track.duration = d;
      session.audioTracks.push_back(track);
    }
    return session;
  }

  static Json progressDocument() {
    // The encoded record for episode E1, with the optional ebook and finish fields filled in so
    // that every key exists in the document for the decoding rules to change.
    LocalMediaProgress p(podcast(), podcast().media->episodes[0]);
    p.ebookLocation = "epubcfi(/6/4)";
    p.ebookProgress = 0.25;
    p.finishedAt = kNowMs;
    return encodeJson(p);
  }

  dispatch::test::ManualClockScope clock;
  AppEnvironment env;
};

TEST_F(LocalMediaProgressTest, CreationForAnItemOrAnEpisode) {
  const LocalLibraryItem item = podcast();
  struct Case {
    const char* name;
    std::optional<PodcastEpisode> episode;
    std::string id;
    std::optional<std::string> episodeId;
    double duration;
  };
  // A whole item's duration is the sum of its tracks (2 × 30 = 60 s); an episode uses its own
  // duration, and an episode without one gives 0. The id appends "-" and the episode id to the
  // local item id.
  for (const Case& c : {Case{"WholeItem", std::nullopt, "local_X", std::nullopt, 60},
                        Case{"Episode", item.media->episodes[0], "local_X-E1", "E1", 120},
                        Case{"EpisodeWithoutDuration", item.media->episodes[1], "local_X-E2", "E2", 0}}) {
    SCOPED_TRACE(c.name);
    const LocalMediaProgress p(item, c.episode);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.localLibraryItemId, "local_X");
    EXPECT_EQ(p.localEpisodeId, c.episodeId);
    EXPECT_EQ(p.episodeId, c.episodeId);
    EXPECT_EQ(p.duration, c.duration);
    EXPECT_EQ(p.libraryItemId, "li_X");
    EXPECT_EQ(p.serverConnectionConfigId, "conn_1");
    EXPECT_EQ(p.serverAddress, "https://media.example.org");
    EXPECT_EQ(p.serverUserId, "usr_1");
    EXPECT_EQ(p.progress, 0);
    EXPECT_EQ(p.ebookProgress, 0.0);
    EXPECT_EQ(p.startedAt, 0);
    EXPECT_FALSE(p.finishedAt);
    // A new record is stamped with the current clock time but is not marked as started.
    EXPECT_EQ(p.lastUpdate, kNowMs);
  }
}

TEST_F(LocalMediaProgressTest, CreationFromTheServersProgress) {
  const auto server = decodeJson<MediaProgress>(mediaProgressDocument());
  // Server values replace every timing and progress field, while the id still comes from the local
  // item and episode.
  const LocalMediaProgress p(podcast(), podcast().media->episodes[0], server);
  EXPECT_EQ(p.id, "local_X-E1");
  EXPECT_EQ(p.duration, server.duration);
  EXPECT_EQ(p.progress, server.progress);
  EXPECT_EQ(p.currentTime, server.currentTime);
  EXPECT_EQ(p.ebookLocation, server.ebookLocation);
  EXPECT_EQ(p.ebookProgress, server.ebookProgress);
  EXPECT_EQ(p.lastUpdate, server.lastUpdate);
  EXPECT_EQ(p.startedAt, server.startedAt);
  EXPECT_EQ(p.finishedAt, server.finishedAt);
}

TEST_F(LocalMediaProgressTest, UpdateFromPlaybackSession) {
  struct Case {
    const char* name;
    double currentTime;
    std::vector<double> tracks;
    double progress;  // NaN: not a number
    bool finished;
  };
  for (const Case& c : {
           // Progress is currentTime over the summed track durations, and 0.99 or more counts as
           // finished: 990/1000 = 0.99 finishes, 989.9/1000 = 0.9899 does not, and 1500/1000 stays
           // 1.5, uncapped. With zero total track time, progress is NaN whether or not playback
           // has moved, and the record is not finished.
           Case{"AtNinetyNinePercent", 990, {600, 400}, 0.99, true},
           Case{"JustBelow", 989.9, {1000}, 0.9899, false},
           Case{"PastTheEnd", 1500, {1000}, 1.5, true},
           Case{"NoTrackTimeAtTheStart", 0, {}, kNaN, false},
           Case{"NoTrackTimeFurtherOn", 42, {0}, kNaN, false},
       }) {
    SCOPED_TRACE(c.name);
    LocalMediaProgress p(podcast(), std::nullopt);
    p.startedAt = 5;
    // Advancing the clock shows that lastUpdate takes the new time.
    clock.advance(std::chrono::seconds(1));
    p.updateFromPlaybackSession(sessionAt(c.currentTime, c.tracks));
    EXPECT_EQ(p.currentTime, c.currentTime);
    if (std::isnan(c.progress)) {
      EXPECT_TRUE(std::isnan(p.progress));
    } else {
      EXPECT_DOUBLE_EQ(p.progress, c.progress);
    }
    EXPECT_EQ(p.isFinished, c.finished);
    // finishedAt equals the update time exactly when the record is finished, and is absent
    // otherwise.
    EXPECT_EQ(p.finishedAt, c.finished ? std::optional(p.lastUpdate) : std::nullopt);
    EXPECT_EQ(p.lastUpdate, clock.clock().millisecondsSince1970());
    // A playback session changes neither duration nor startedAt.
    EXPECT_EQ(p.duration, 60);
    EXPECT_EQ(p.startedAt, 5);
    // A progress that is not a number stays out of the JSON form, so the record still encodes.
    EXPECT_EQ(encodeJson(p).contains("progress"), !std::isnan(c.progress));
  }
}

TEST_F(LocalMediaProgressTest, FinishedMovesBackBelowNinetyNinePercent) {
  LocalMediaProgress p(podcast(), std::nullopt);
  // 995/1000 passes the 0.99 threshold.
  p.updateFromPlaybackSession(sessionAt(995, {1000}));
  ASSERT_TRUE(p.isFinished);
  clock.advance(std::chrono::seconds(3));
  p.updateFromPlaybackSession(sessionAt(998, {1000}));
  // Staying finished still moves finishedAt forward to the later update, 3000 ms on.
  EXPECT_EQ(p.finishedAt, kNowMs + 3000);
  p.updateFromPlaybackSession(sessionAt(10, {1000}));
  // Dropping to 10/1000 clears both the flag and its time.
  EXPECT_FALSE(p.isFinished);
  EXPECT_FALSE(p.finishedAt);
}

TEST_F(LocalMediaProgressTest, SetFinished) {
  LocalMediaProgress p(podcast(), std::nullopt);
  p.currentTime = 500;
  p.progress = 0.5;
  clock.advance(std::chrono::seconds(2));
  // Finishing sets progress to 1, rewinds currentTime to 0, stamps lastUpdate and finishedAt, and
  // fills in startedAt only if it was 0.
  p.setFinished(true);
  EXPECT_EQ(p.progress, 1);
  EXPECT_EQ(p.currentTime, 0);
  EXPECT_TRUE(p.isFinished);
  EXPECT_EQ(p.lastUpdate, kNowMs + 2000);
  EXPECT_EQ(p.finishedAt, p.lastUpdate);
  EXPECT_EQ(p.startedAt, kNowMs + 2000);  // it was 0

  p.progress = 0.7;  // a second call with the same value leaves the progress alone
  p.setFinished(true);
  EXPECT_EQ(p.progress, 0.7);
  // Unfinishing resets progress and position to 0 and clears finishedAt.
  p.setFinished(false);
  EXPECT_EQ(p.progress, 0);
  EXPECT_EQ(p.currentTime, 0);
  EXPECT_FALSE(p.finishedAt);

  LocalMediaProgress started(podcast(), std::nullopt);
  started.startedAt = 123;
  started.setFinished(true);
  EXPECT_EQ(started.startedAt, 123);
}

TEST_F(LocalMediaProgressTest, UpdatesFromTheServerAndTheEbook) {
  LocalMediaProgress p(podcast(), std::nullopt);
  const auto server = decodeJson<MediaProgress>(mediaProgressDocument());
  // Every listed field is taken from the server record as it is.
  p.updateFromServerMediaProgress(server);
  EXPECT_EQ(std::tie(p.isFinished, p.ebookLocation, p.ebookProgress, p.progress, p.currentTime, p.duration,
                     p.lastUpdate, p.finishedAt, p.startedAt),
            std::tie(server.isFinished, server.ebookLocation, server.ebookProgress, server.progress, server.currentTime,
                     server.duration, server.lastUpdate, server.finishedAt, server.startedAt));
  clock.advance(std::chrono::seconds(9));
  // An ebook update also stamps lastUpdate with the current time.
  p.updateEbookProgress("epubcfi(/6/8)", 0.5);
  EXPECT_EQ(p.ebookLocation, "epubcfi(/6/8)");
  EXPECT_EQ(p.ebookProgress, 0.5);
  EXPECT_EQ(p.lastUpdate, kNowMs + 9000);
}

TEST_F(LocalMediaProgressTest, DecodingRules) {
  // Builds a check on the decoded ebookProgress.
  auto ebook = [](std::optional<double> expected) {
    return [expected](const LocalMediaProgress& p) { EXPECT_EQ(p.ebookProgress, expected); };
  };
  // A check that expects decoding to succeed and tests nothing more, unlike an empty check.
  auto ok = [](const LocalMediaProgress&) {};
  // ebookProgress is the lenient field: a number is taken as it is, text is parsed, and unparsable
  // or empty text gives 0, but a missing, null or boolean value fails. Other fields are strict, so
  // isFinished 0 and finishedAt "1" are rejected, while the optional ids accept null.
  expectDecodeRules<LocalMediaProgress>(
      progressDocument(),
      {
          {"IdMissing", "/id", kMissing, {}},
          {"LocalItemIdNull", "/localLibraryItemId", nullptr, {}},
          {"LocalEpisodeIdNumber", "/localEpisodeId", 3, {}},
          {"LocalEpisodeIdNull", "/localEpisodeId", nullptr,
           [](const LocalMediaProgress& p) { EXPECT_FALSE(p.localEpisodeId); }},
          {"DurationText", "/duration", "12", {}},
          {"ProgressMissing", "/progress", kMissing, {}},
          {"IsFinishedNumber", "/isFinished", 0, {}},
          {"EbookProgressNumber", "/ebookProgress", 0.75, ebook(0.75)},
          {"EbookProgressText", "/ebookProgress", "0.5", ebook(0.5)},
          {"EbookProgressWordText", "/ebookProgress", "abc", ebook(0.0)},
          {"EbookProgressEmptyText", "/ebookProgress", "", ebook(0.0)},
          {"EbookProgressMissing", "/ebookProgress", kMissing, {}},
          {"EbookProgressNull", "/ebookProgress", nullptr, {}},
          {"EbookProgressBoolean", "/ebookProgress", true, {}},
          {"LastUpdateNull", "/lastUpdate", nullptr, {}},
          {"FinishedAtNull", "/finishedAt", nullptr, [](const LocalMediaProgress& p) { EXPECT_FALSE(p.finishedAt); }},
          {"FinishedAtText", "/finishedAt", "1", {}},
          {"ServerAddressNumber", "/serverAddress", 443, {}},
          {"EpisodeIdNull", "/episodeId", nullptr, ok},
      });
}

TEST_F(LocalMediaProgressTest, EncodingKeysAndValuesWithoutJsonForm) {
  LocalMediaProgress p(podcast(), std::nullopt);
  // Every field is written, in this order, even when absent; a whole-item record writes
  // localEpisodeId as null.
  EXPECT_EQ(keysOf(encodeJson(p)),
            (std::vector<std::string>{"id", "localLibraryItemId", "localEpisodeId", "duration", "progress",
                                      "currentTime", "isFinished", "ebookLocation", "ebookProgress", "lastUpdate",
                                      "startedAt", "finishedAt", "serverConnectionConfigId", "serverAddress",
                                      "serverUserId", "libraryItemId", "episodeId"}));
  EXPECT_EQ(encodeJson(p)["localEpisodeId"], nullptr);
  p.currentTime = kNaN;
  // A NaN value drops its key, but infinity makes encoding throw EncodeError.
  EXPECT_FALSE(encodeJson(p).contains("currentTime"));
  p.currentTime = kInfinity;
  EXPECT_THROW(encodeJson(p), store::EncodeError);
}

TEST_F(LocalMediaProgressTest, ProgressThatIsNotANumberSurvivesTheStore) {
  LocalMediaProgress p(podcast(), std::nullopt);
  // Zero track time makes progress NaN, as in UpdateFromPlaybackSession.
  p.updateFromPlaybackSession(sessionAt(0, {}));
  Store::open()->write([&](Transaction& tx) { tx.add(p); });
  // Reading back through Database shows that the stored NaN is kept and that the JSON form still
  // omits it.
  const auto all = Database::shared().getAllLocalMediaProgress();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(std::isnan(all[0].progress));
  EXPECT_FALSE(all[0].isFinished);
  EXPECT_FALSE(encodeJson(all[0]).contains("progress"));
}

class FetchOrCreate : public LocalMediaProgressTest {
 protected:
  // Fetch-or-create needs the local item in the store before it can build a record.
  void SetUp() override {
    LocalLibraryItem item = podcast();
    Store::open()->write([&](Transaction& tx) { tx.add(item); });
  }
  // Opens a new store handle on each call, so the count reflects committed writes.
  static std::size_t storedCount() { return Store::open()->objects<LocalMediaProgress>().size(); }
};

TEST_F(FetchOrCreate, StoredRecordIsReturnedUnchanged) {
  LocalMediaProgress stored(podcast(), podcast().media->episodes[0]);
  stored.currentTime = 77.5;
  Store::open()->write([&](Transaction& tx) { tx.add(stored); });
  clock.advance(std::chrono::seconds(5));
  // Found by its id, the stored record comes back with its own values, not refreshed by the 5 s
  // clock advance.
  const auto found = LocalMediaProgress::fetchOrCreateLocalMediaProgress("local_X-E1", "local_X", "E1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->currentTime, 77.5);
  EXPECT_EQ(found->lastUpdate, kNowMs);
  EXPECT_EQ(storedCount(), 1u);
}

TEST_F(FetchOrCreate, CreatesForAStoredItem) {
  struct Case {
    const char* name;
    std::optional<std::string> progressId;
    std::optional<std::string> episodeId;
    std::string id;
  };
  // With no stored match, the id is built from the item and episode, and an unknown progress id is
  // ignored in their favour. Each created record is stored and managed.
  for (const Case& c : {Case{"ByItemAndEpisode", std::nullopt, "E2", "local_X-E2"},
                        Case{"ByItemAlone", std::nullopt, std::nullopt, "local_X"},
                        Case{"UnknownProgressIdFallsBackToTheItem", "local_other", "E1", "local_X-E1"}}) {
    SCOPED_TRACE(c.name);
    const auto created = LocalMediaProgress::fetchOrCreateLocalMediaProgress(c.progressId, "local_X", c.episodeId);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id, c.id);
    EXPECT_TRUE(created->isManaged());
    EXPECT_TRUE(Database::shared().getLocalMediaProgress(c.id));
  }
  EXPECT_EQ(storedCount(), 3u);
}

TEST_F(FetchOrCreate, EpisodeTheItemLacksGivesTheItemRecordOnce) {
  // The item has no episode E9, so the whole-item record is created instead.
  const auto first = LocalMediaProgress::fetchOrCreateLocalMediaProgress(std::nullopt, "local_X", "E9");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "local_X");
  EXPECT_FALSE(first->episodeId);
  // The record it would create again exists now: that one comes back.
  const auto second = LocalMediaProgress::fetchOrCreateLocalMediaProgress(std::nullopt, "local_X", "E9");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "local_X");
  // The same storeRow means the second call returned the stored record instead of adding another
  // one.
  EXPECT_EQ(second->storeRow, first->storeRow);
  EXPECT_EQ(storedCount(), 1u);
}

TEST_F(FetchOrCreate, NoneWithoutAStoredItem) {
  // Nothing is created for an unknown item id, for a progress id given without an item id, or when
  // no ids are given at all.
  EXPECT_FALSE(LocalMediaProgress::fetchOrCreateLocalMediaProgress(std::nullopt, "local_missing", std::nullopt));
  EXPECT_FALSE(LocalMediaProgress::fetchOrCreateLocalMediaProgress("local_X-E1", std::nullopt, std::nullopt));
  EXPECT_FALSE(LocalMediaProgress::fetchOrCreateLocalMediaProgress(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(storedCount(), 0u);
}

TEST_F(FetchOrCreate, InWriteSeesTheTransactionsOwnAdds) {
  Store::open()->write([&](Transaction& tx) {
    // Inside a write, the second call finds the record that the first call added in the same
    // transaction instead of creating another.
    auto made = LocalMediaProgress::fetchOrCreateLocalMediaProgressInWrite(std::nullopt, "local_X", std::nullopt, tx);
    auto again = LocalMediaProgress::fetchOrCreateLocalMediaProgressInWrite("local_X", "local_X", std::nullopt, tx);
    ASSERT_TRUE(made && again);
    EXPECT_EQ(made->storeRow, again->storeRow);
  });
  EXPECT_EQ(storedCount(), 1u);
}

}  // namespace
}  // namespace ltv::test
