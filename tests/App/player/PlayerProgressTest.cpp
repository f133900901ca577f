// Progress recording: the stored session, the local media progress, and the rate-limited report
// to the fake media server.

#include <thread>

#include "App/Shared/player/PlayerHandler.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/SecureStorage.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/store/Store.hpp"
#include "tests/App/player/ProgressFixture.hpp"
#include "tests/support/FakeMediaServer.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {
namespace {

using namespace std::chrono_literals;

class Progress : public ProgressFixture {};

struct WindowCase {
  double gap;
  std::size_t reports;
};

TEST_F(Progress, ARateLimitedReportWaitsMoreThanFifteenSeconds) {
  for (const auto& c : {WindowCase{14.999, 1}, {15.0, 1}, {15.001, 2}, {40, 2}}) {
    SCOPED_TRACE(c.gap);
    resetSession(std::nullopt);
    const auto before = reports();
    sync(100, 0, false);
    clock.advance(std::chrono::microseconds(std::int64_t(c.gap * 1e6)));
    sync(101, 0, false);
    EXPECT_EQ(reports() - before, c.reports);
    EXPECT_EQ(PlayerProgress::serverSyncInterval(), 15);
  }
}

TEST_F(Progress, APauseReportsAtOnce) {
  resetSession(std::nullopt);
  sync(100, 0, false);
  clock.advance(2s);
  sync(102, 2, true);
  EXPECT_EQ(reports(), 2u);
}

TEST_F(Progress, TheReportCarriesTimesAndTheListeningTimeItTakesOff) {
  resetSession(15.0);
  sync(130, 15, false);
  ASSERT_EQ(reports(), 1u);
  EXPECT_EQ(Json::parse(server.requestsTo(kSyncPath)[0].body),
            Json::parse(R"({"currentTime": 130.0, "duration": 1500.0, "timeListened": 15.0})"));
  EXPECT_TRUE(logged("Sending sessionId(session-1) to server with currentTime(130.0)"));
  const auto stored = storedSession();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->timeListening, 0);
  EXPECT_EQ(stored->currentTime, 130);
}

TEST_F(Progress, ASyncAddsItsListeningTimeToWhatIsNotReportedYetAndMovesTheUpdateTime) {
  for (const double listened : {15.0, 0.0}) {
    SCOPED_TRACE(listened);
    resetSession(15.0, 1);  // reported a second ago: not due
    session.timeListening = 4;
    storeSession();
    sync(200, listened, false);
    const auto stored = storedSession();
    EXPECT_EQ(stored->timeListening, 4 + listened);
    EXPECT_EQ(stored->updatedAt, dispatch::Clock::current().secondsSince1970() * 1000);
  }
  EXPECT_EQ(reports(), 0u);
}

struct ReportCase {
  const char* name;
  std::optional<FakeAnswer> answer;  // none: success
  bool active;
  bool kept;
  double timeListening;
};

TEST_F(Progress, AnInactiveSessionGoesAfterASuccessfulReportAndAFailureKeepsEverything) {
  const ReportCase cases[] = {
      {"accepted, active", std::nullopt, true, true, 0},
      {"accepted, inactive", std::nullopt, false, false, 0},
      {"500, inactive", FakeAnswer::text("no", 500), false, true, 15},
      {"no answer, inactive", FakeAnswer::failing(FakeAnswer::Failure::Drop), false, true, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeSession({{0, 1000}, {1000, 500}}, 100);
    resetSession(15.0);
    session.isActiveSession = c.active;
    storeSession();
    // Standing: the client may try a dropped request again.
    server.answer("POST", kSyncPath, c.answer.value_or(FakeAnswer::json(Json::object())));
    sync(300, 15, true);
    const auto stored = storedSession();
    ASSERT_EQ(stored.has_value(), c.kept);
    if (stored) EXPECT_EQ(stored->timeListening, c.timeListening);
  }
}

TEST_F(Progress, TimeListenedWhileAReportIsOnItsWayIsKept) {
  resetSession(15.0);
  auto gate = startSyncWithHeldReport(130, 15);
  clock.advance(10s);
  sync(140, 10, false);  // not due: the report under way set its time
  gate->open();
  PlayerProgress::waitForPendingSyncs();
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(storedSession()->timeListening, 10);
}

// The first report waits for a new token while the stop is made: the stop goes out after it.
TEST_F(Progress, ReportsOfOneSessionReachTheServerInTheOrderTheyWereMade) {
  resetSession(15.0);
  SecureStorage().storeRefreshToken("server-1", "refresh-0");
  auto refreshed = std::make_shared<Gate>();
  FakeAnswer refresh = FakeAnswer::json({{"user", {{"accessToken", kToken}, {"refreshToken", "refresh-1"}}}});
  refresh.gate = refreshed;
  server.answerOnce("POST", "/auth/refresh", refresh);
  server.answerOnce("POST", kSyncPath, FakeAnswer::text("expired", 401));
  PlayerProgress::startSync(*player, 130, 15, false);
  // The answers come on the main thread.
  const auto runMainLoop = [] { dispatch::MainRunLoop::shared().runPending(); };
  ASSERT_TRUE(eventually([&] { return !server.requestsTo("/auth/refresh").empty(); }, runMainLoop));
  PlayerProgress::startSync(*player, 140, 10, true);
  // The stop has taken its listening time into its report.
  ASSERT_TRUE(eventually(
      [&] {
        const auto stored = storedSession();
        return stored->currentTime == 140 && stored->timeListening == 0;
      },
      runMainLoop));
  refreshed->open();
  PlayerProgress::waitForPendingSyncs();
  std::vector<double> accepted;
  for (const auto& r : server.requestsTo(kSyncPath))
    if (r.answeredStatus == 200) accepted.push_back(Json::parse(r.body)["currentTime"].get<double>());
  EXPECT_EQ(accepted, (std::vector<double>{130, 140}));
}

// The server gives the same session id again while the last report of its previous start is on
// its way: the newer record is not the one reported, whatever its state when the answer comes.
TEST_F(Progress, ASessionStartedAgainWhileItsLastReportIsOnItsWayIsKept) {
  for (const bool activeWhenAnswered : {true, false}) {
    SCOPED_TRACE(activeWhenAnswered ? "still active" : "stopped again");
    makeSession({{0, 1000}, {1000, 500}}, 100);
    resetSession(15.0);
    session.isActiveSession = false;
    storeSession();
    const std::size_t before = reports();
    auto gate = std::make_shared<Gate>();
    FakeAnswer held = FakeAnswer::json(Json::object());
    held.gate = gate;
    server.answerOnce("POST", kSyncPath, held);
    PlayerProgress::startSync(*player, 130, 15, true);
    ASSERT_TRUE(eventually([&] { return reports() > before; }));

    PlaybackSession restarted = session;
    restarted.currentTime = 42;
    restarted.timeListening = 5;
    restarted.updatedAt.reset();
    restarted.serverUpdatedAt = 0;
    restarted.isActiveSession = activeWhenAnswered;
    store::Store::open()->write([&](store::Transaction& tx) { tx.addOrUpdate(restarted); });
    gate->open();
    PlayerProgress::waitForPendingSyncs();

    const auto stored = storedSession();
    ASSERT_TRUE(stored) << "the newer start was deleted with the reported one";
    EXPECT_EQ(stored->currentTime, 42);
    EXPECT_EQ(stored->timeListening, 5) << "the reported listening time was taken off the newer start";
    EXPECT_EQ(stored->isActiveSession, activeWhenAnswered);
  }
}

TEST_F(Progress, SyncsStartedTogetherPassOneWindowOnceAndKeepAllListeningTime) {
  resetSession(15.0);
  for (int i = 0; i < 4; ++i) PlayerProgress::startSync(*player, 130, 5, false);
  PlayerProgress::waitForPendingSyncs();
  EXPECT_EQ(reports(), 1u);
  const double reported = Json::parse(server.requestsTo(kSyncPath)[0].body)["timeListened"].get<double>();
  EXPECT_EQ(reported + storedSession()->timeListening, 20);
}

TEST_F(Progress, ADestroyedEngineWritesOnlyItsLastStoppingSync) {
  resetSession(std::nullopt);
  player->destroy();
  PlayerProgress::waitForPendingSyncs();
  const auto before = *storedSession();
  sync(500, 3, false);  // its 15-second observer, late
  EXPECT_EQ(storedSession()->currentTime, before.currentTime);
  EXPECT_EQ(storedSession()->updatedAt, before.updatedAt);
  EXPECT_EQ(storedSession()->timeListening, before.timeListening + 3) << "listened before the engine went";
  sync(77, 0, true);
  EXPECT_EQ(storedSession()->currentTime, 77);
}

TEST_F(Progress, TheOldEnginesPauseNeverWritesIntoTheNextSession) {
  session.storeRow.reset();
  session.id = "session-2";
  session.currentTime = 40;
  storeSession();
  PlayerHandler::startPlayback(kSessionId, true, 1.0f);
  tick(5);  // session-1 plays at about 105
  PlayerHandler::startPlayback("session-2", false, 1.0f);
  PlayerProgress::waitForPendingSyncs();
  EXPECT_EQ(Database::shared().getPlaybackSession("session-2")->currentTime, 40);
  // Its stop is reported, last; once the server took it, the inactive session may be gone already.
  EXPECT_NEAR(Json::parse(server.requestsTo(kSyncPath).back().body)["currentTime"].get<double>(), 105, 1)
      << "the stop reports where session-1 stopped";
}

TEST_F(Progress, ASyncStartedEarlierNeverWritesOverALaterOnesTime) {
  // A session of its own: the order of the syncs is kept per session for the whole process.
  resetSession(std::nullopt, 1);
  session.storeRow.reset();
  session.id = "ordered";
  storeSession();
  PlayerProgress::syncFromPlayer({"ordered", player, 2}, 105, 2, false);
  PlayerProgress::syncFromPlayer({"ordered", player, 1}, 100, 1, false);
  const auto stored = Database::shared().getPlaybackSession("ordered");
  EXPECT_EQ(stored->currentTime, 105);
  EXPECT_EQ(stored->timeListening, 3) << "the earlier one's listening time counts all the same";
}

TEST_F(Progress, APauseOvertakenByALaterSyncIsStillReported) {
  resetSession(std::nullopt, 1);  // reported a second ago: a rate-limited sync is not due
  session.storeRow.reset();
  session.id = "overtaken";
  storeSession();
  // The periodic observer's sync, started after the pause's, gets to the store first.
  PlayerProgress::syncFromPlayer({"overtaken", player, 2}, 102.5, 0.1, false);
  PlayerProgress::syncFromPlayer({"overtaken", player, 1}, 102.4, 2.4, true);
  const auto sent = server.requestsTo("/api/session/overtaken/sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["currentTime"], 102.5);
  EXPECT_DOUBLE_EQ(Json::parse(sent[0].body)["timeListened"].get<double>(), 2.5);
  EXPECT_EQ(Database::shared().getPlaybackSession("overtaken")->currentTime, 102.5);
}

// The end of the book was reported; a pause made before it gets to the store after it and has
// nothing to add.
TEST_F(Progress, AStopOvertakenByTheEndOfTheBookReportsNothingMore) {
  resetSession(std::nullopt, 1);
  session.storeRow.reset();
  session.id = "ended";
  storeSession();
  server.answer("POST", "/api/session/ended/sync", FakeAnswer::json(Json::object()));
  PlayerProgress::syncFromPlayer({"ended", player, 2}, 1500, 5, true);
  PlayerProgress::syncFromPlayer({"ended", player, 1}, 1400, 0, true);
  const auto sent = server.requestsTo("/api/session/ended/sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["currentTime"], 1500);
}

// The end of the book is written and its sync made; a pause made before it gets to the store
// meanwhile, before the end's sync runs. The end is reported once, by its own sync.
TEST_F(Progress, AStopMadeBeforeTheEndOfTheBookLeavesTheEndToItsOwnReport) {
  resetSession(std::nullopt, 1);
  session.storeRow.reset();
  session.id = "ending";
  storeSession();
  server.answer("POST", "/api/session/ending/sync", FakeAnswer::json(Json::object()));
  const auto pause = PlayerProgress::nextStopOrder("ending");
  std::uint64_t end = 0;
  store::Store::open()->write([&](store::Transaction& tx) {
    auto stored = tx.store().object<PlaybackSession>("ending");
    stored->currentTime = 1500;
    tx.update(*stored);
    end = PlayerProgress::supersedeEarlierSyncs("ending", true);
  });
  PlayerProgress::syncFromPlayer({"ending", player, pause}, 1400, 2, true);
  PlayerProgress::syncFromPlayer({"ending", player, end}, 1500, 5, true);
  const auto sent = server.requestsTo("/api/session/ending/sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["currentTime"], 1500);
  EXPECT_DOUBLE_EQ(Json::parse(sent[0].body)["timeListened"].get<double>(), 7) << "the pause's listening goes with it";
}

double reportedListening(const FakeMediaServer& server, const char* path) {
  double sum = 0;
  for (const auto& r : server.requestsTo(path)) sum += Json::parse(r.body)["timeListened"].get<double>();
  return sum;
}

// The periodic sync that a seek while paused brings adds nothing for the pause.
TEST_F(Progress, APausedStretchIsNoListeningTime) {
  player->play(false, false);
  settle();
  ASSERT_EQ(player->status(), PlayerStatus::playing);
  tick(5);
  player->pause();
  settle();                               // the observer's call at the pause, too
  PlayerProgress::waitForPendingSyncs();  // reported now, not later on the clock
  tick(30);
  const auto before = reports();
  player->seek(300, "handler");
  settle();
  PlayerProgress::waitForPendingSyncs();
  ASSERT_GT(reports(), before) << "the seek's sync was due";
  EXPECT_DOUBLE_EQ(reportedListening(server, kSyncPath) + storedSession()->timeListening, 5);
  EXPECT_EQ(Json::parse(server.requestsTo(kSyncPath).back().body)["timeListened"], 0.0);
}

// A session's reports go to the connection it was started on, with that connection's token,
// whichever is current; while that connection is gone, its time waits in the store.
TEST_F(Progress, ReportsGoToTheSessionsOwnConnection) {
  FakeMediaServer other;
  other.answer("POST", kSyncPath, FakeAnswer::json(Json::object()));
  ServerConnectionConfig selected;
  selected.id = "server-2";
  selected.address = other.address();
  selected.index = 0;  // the next free one
  selected.storedToken = "other-token";
  Database::shared().setServerConnectionConfig(selected);
  ASSERT_EQ(Store::serverConfig()->id, "server-2");

  resetSession(std::nullopt);
  sync(110, 4, true);
  ASSERT_EQ(reports(), 1u);
  EXPECT_EQ(server.requestsTo(kSyncPath)[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(other.requests().empty());

  Database::shared().deleteServerConnectionConfig("server-1");
  sync(120, 3, true);
  EXPECT_EQ(reports(), 1u);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(storedSession()->timeListening, 3);
}

TEST_F(Progress, ADownloadedItemsSessionUpdatesItsLocalProgressAndIsReportedWhole) {
  LocalLibraryItem item;
  item.id = "local_1";
  item.mediaType = "book";
  session = *storedSession();
  session.localLibraryItem = item;
  session.timeListening = 7;
  session.serverUpdatedAt = double(dispatch::Clock::current().millisecondsSince1970());  // not due
  storeSession();

  sync(750, 0, false);
  EXPECT_TRUE(logged("Local progress saved to the database"));
  EXPECT_EQ(localProgressPosts, 1);
  auto progress = Database::shared().getLocalMediaProgress("local_1");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->currentTime, 750);
  EXPECT_DOUBLE_EQ(progress->progress, 0.5);
  EXPECT_EQ(reports(kLocalPath), 0u);

  session = *storedSession();
  session.isActiveSession = false;
  storeSession();
  sync(760, 0, true);
  ASSERT_EQ(reports(kLocalPath), 1u);
  EXPECT_EQ(Json::parse(server.requestsTo(kLocalPath)[0].body)["timeListening"], 7.0);
  EXPECT_EQ(storedSession(), std::nullopt) << "accepted and inactive";
  EXPECT_EQ(reports(), 0u);
}

}  // namespace
}  // namespace ltv::test
