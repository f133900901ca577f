// The local sync against the fake media server: which local progress takes the server's, which
// sessions go up and which stay.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/ServerPayloads.hpp"
#include "platform/net/HttpClient.hpp"
#include "tests/App/database/MainLoopThread.hpp"
#include "tests/App/database/StoreSeeds.hpp"
#include "tests/App/items/RecordCases.hpp"
#include "tests/platform/store/RawSql.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/FakeMediaServer.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/TricklingServer.hpp"

namespace ltv::test {
namespace {

// Tests ApiClient::syncLocalSessionsWithServer against fake media servers. Each case seeds local
// progress and playback sessions, scripts the answers to GET /api/me and POST
// /api/session/local-all, and runs one sync. It then checks the stored progress positions, which
// requests were made, which sessions were uploaded and which remain. The Rules and log-line tests
// are table driven. The rest use a Gate to hold the user answer while the active connection is
// switched or removed, or cover redirects, the exact upload body, a non-finite session value and a
// server that trickles its answer. Every case builds a fresh environment, fake server and main
// loop of its own.
struct SyncCase {
  std::string name;
  std::vector<LocalMediaProgress> local = {};
  std::vector<PlaybackSession> sessions = {};
  std::optional<Json> serverProgress = std::nullopt;  // the user's "mediaProgress"; none: "api/me" fails
  // The status the fake server gives the upload, whatever the body.
  int uploadStatus = 200;
  // Passed straight to the sync; with true, the expected remaining sessions include no active one.
  bool isFirstSync = false;

  std::map<std::string, double> currentTimes = {};  // local progress id -> its position afterwards
  // Whether /api/me is requested exactly once (true) or never (false). The cases without local
  // progress of the connection expect false.
  bool asksForUser = true;
  std::vector<std::string> uploaded = {};   // session ids in the upload; empty: no upload
  std::vector<std::string> remaining = {};  // session ids still stored
};

// The connection whose records are synced. Rules connects it last, and the cases expect only its
// records to be touched.
const std::string kServer = "server-a";
// A second connection whose progress and sessions must stay out of a sync of kServer.
const std::string kOther = "server-b";

// Local records are seeded with last update 1000 and current time 100. In the first case the
// server's 1001 beats 1000, giving 500, while 1000 and 999 keep 100. In the second case the e1
// record ignores the server record without an episode, e2 takes 800, and the book takes 900
// despite the stray episode id. In the last case the one record without the expected fields voids
// the whole list, so local_1 keeps 100 while s1 is still uploaded.
std::vector<SyncCase> cases() {
  return {
      {.name = "strictly newer server progress wins, an equal or older time keeps the local record",
       .local = {localProgress("local_1", kServer, "item-1", std::nullopt, 1000),
                 localProgress("local_2", kServer, "item-2", std::nullopt, 1000),
                 localProgress("local_3", kServer, "item-3", std::nullopt, 1000)},
       .serverProgress = Json::array({serverProgress("item-1", std::nullopt, 1001, 500),
                                      serverProgress("item-2", std::nullopt, 1000, 600),
                                      serverProgress("item-3", std::nullopt, 999, 700)}),
       .currentTimes = {{"local_1", 500}, {"local_2", 100}, {"local_3", 100}}},
      {.name = "an episode matches only its own episode; an item record ignores the server's episode id",
       .local = {localProgress("local_p-e1", kServer, "podcast", "e1", 1000),
                 localProgress("local_p-e2", kServer, "podcast", "e2", 1000),
                 localProgress("local_b", kServer, "book", std::nullopt, 1000)},
       .serverProgress =
           Json::array({serverProgress("podcast", std::nullopt, 5000, 700), serverProgress("podcast", "e2", 5000, 800),
                        serverProgress("book", "stray", 5000, 900)}),
       .currentTimes = {{"local_p-e1", 100}, {"local_p-e2", 800}, {"local_b", 900}}},
      {.name = "no user from the server: nothing changes and nothing is uploaded",
       .local = {localProgress("local_1", kServer, "item-1", std::nullopt, 1000)},
       .sessions = {session("s1", kServer, false)},
       .serverProgress = std::nullopt,
       .currentTimes = {{"local_1", 100}},
       .remaining = {"s1"}},
      {.name = "a failed upload deletes nothing",
       .sessions = {session("s1", kServer, false), session("s2", kServer, true)},
       .uploadStatus = 500,
       .asksForUser = false,
       .uploaded = {"s1", "s2"},
       .remaining = {"s1", "s2"}},
      {.name = "after the upload the active session stays",
       .sessions = {session("s1", kServer, false), session("s2", kServer, true)},
       .asksForUser = false,
       .uploaded = {"s1", "s2"},
       .remaining = {"s2"}},
      {.name = "on the first sync the active session goes too",
       .sessions = {session("s1", kServer, false), session("s2", kServer, true)},
       .isFirstSync = true,
       .asksForUser = false,
       .uploaded = {"s1", "s2"},
       .remaining = {}},
      {.name = "sessions go up without local progress; another server's records stay out of it",
       .local = {localProgress("local_9", kOther, "item-1", std::nullopt, 1000)},
       .sessions = {session("s1", kServer, false), session("s9", kOther, false), session("s0", std::nullopt, false)},
       .serverProgress = Json::array({serverProgress("item-1", std::nullopt, 5000, 500)}),
       .currentTimes = {{"local_9", 100}},
       .asksForUser = false,
       .uploaded = {"s1"},
       .remaining = {"s9", "s0"}},
      {.name = "a progress list with one bad record is empty, and the sessions still go up",
       .local = {localProgress("local_1", kServer, "item-1", std::nullopt, 1000)},
       .sessions = {session("s1", kServer, false)},
       .serverProgress = Json::array({serverProgress("item-1", std::nullopt, 5000, 500), Json{{"id", 1}}}),
       .currentTimes = {{"local_1", 100}},
       .uploaded = {"s1"},
       .remaining = {}},
  };
}

// Ids in the order getAllPlaybackSessions returns them; the cases compare this order as well.
std::vector<std::string> storedSessionIds() {
  std::vector<std::string> ids;
  for (const auto& s : Database::shared().getAllPlaybackSessions()) ids.push_back(s.id);
  return ids;
}

// Each case gets its own environment, server and main loop, so nothing carries over between cases.
TEST(LocalSessionSync, Rules) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    AppEnvironment env;
    FakeMediaServer server;
    MainLoopThread mainLoop;
    // Both connections point at the same fake server with different tokens. kServer is connected
    // second.
    connectTo(server.address(), kOther, "access-b");
    connectTo(server.address(), kServer, "access-a");
    for (const auto& p : c.local) put(p);
    for (const auto& s : c.sessions) put(s);
    // Without server progress, /api/me fails with 503, and the cases expect no upload and no
    // change then.
    if (c.serverProgress)
      server.answer(
          "GET", "/api/me",
          FakeAnswer::json({{"id", "user-1"}, {"username", "listener"}, {"mediaProgress", *c.serverProgress}}));
    else server.answer("GET", "/api/me", FakeAnswer::text("down for maintenance", 503));
    // The upload is answered with the case's status; a case that never uploads leaves this unused.
    server.answer("POST", "/api/session/local-all", FakeAnswer::json(Json::object(), c.uploadStatus));

    // Runs on the test thread and returns once the sync is over, so all checks below see its end
    // state.
    ApiClient::syncLocalSessionsWithServer(c.isFirstSync);

    for (const auto& [id, currentTime] : c.currentTimes) {
      auto stored = Database::shared().getLocalMediaProgress(id);
      ASSERT_TRUE(stored) << id;
      EXPECT_EQ(stored->currentTime, currentTime) << id;
    }
    EXPECT_EQ(server.requestsTo("/api/me").size(), c.asksForUser ? 1u : 0u);
    auto uploads = server.requestsTo("/api/session/local-all");
    std::vector<std::string> uploaded;
    // Only the first upload's body is read; the check after this block expects there was at most
    // one.
    if (!uploads.empty()) {
      const Json body = Json::parse(uploads.front().body);
      for (const auto& s : body["sessions"]) uploaded.push_back(s["id"]);
    }
    EXPECT_LE(uploads.size(), 1u);
    EXPECT_EQ(uploaded, c.uploaded);
    EXPECT_EQ(storedSessionIds(), c.remaining);
  }
}

// One run of the sync: the local progress to seed, the upload's status, whether deleting sessions
// is made to fail, the expected tagged log lines and the session ids left.
struct LinesCase {
  std::string name;
  std::vector<LocalMediaProgress> local = {};
  int uploadStatus = 200;
  bool deleteFails = false;
  std::vector<std::string> lines;
  std::vector<std::string> remaining;
};

// The sync's stored log lines, in order: those before the upload whatever its answer, one per
// session after it; a delete that fails is printed and takes none of them along.
TEST(LocalSessionSync, StoresItsLogLinesInOrder) {
  // Two sessions, s1 and s2, are stored for kServer in every case.
  const std::string sessions = "Found 2 playback sessions for server (first sync: false)";
  // One line per uploaded session: its title, its id and whether it is the active one.
  const std::vector<std::string> handled = {"Handling Title of s1 (s1) false", "Handling Title of s2 (s2) true"};
  // Every stored line carries the method's name as a prefix.
  auto withPrefix = [](std::vector<std::string> lines) {
    for (auto& l : lines) l = "syncLocalSessionsWithServer: " + l;
    return lines;
  };
  // The server's progress for item-1 has last update 900, older than the local record's 1000, so
  // the last case logs the local record as more recent. A failed upload logs no handled lines,
  // while a failed delete still logs both.
  const std::vector<LinesCase> cases = {
      {.name = "an upload that succeeds",
       .lines = withPrefix(
           {"Found 0 local media progress for server", "No local progress to sync", sessions, handled[0], handled[1]}),
       .remaining = {"s2"}},
      {.name = "an upload that fails",
       .uploadStatus = 500,
       .lines = withPrefix({"Found 0 local media progress for server", "No local progress to sync", sessions}),
       .remaining = {"s1", "s2"}},
      {.name = "a delete that fails",
       .deleteFails = true,
       .lines = withPrefix(
           {"Found 0 local media progress for server", "No local progress to sync", sessions, handled[0], handled[1]}),
       .remaining = {"s1", "s2"}},
      {.name = "local progress first asks for the user",
       .local = {localProgress("local_1", kServer, "item-1", std::nullopt, 1000)},
       .lines = withPrefix({"Found 1 local media progress for server",
                            "Local progress for local_1 is more recent then server progress", sessions, handled[0],
                            handled[1]}),
       .remaining = {"s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppEnvironment env;
    FakeMediaServer server;
    MainLoopThread mainLoop;
    connectTo(server.address());
    for (const auto& p : c.local) put(p);
    put(session("s1", kServer, false));
    put(session("s2", kServer, true));
    server.answer(
        "GET", "/api/me",
        FakeAnswer::json({{"id", "user-1"},
                          {"username", "listener"},
                          {"mediaProgress", Json::array({serverProgress("item-1", std::nullopt, 900, 500)})}}));
    server.answer("POST", "/api/session/local-all", FakeAnswer::json(Json::object(), c.uploadStatus));
    // A trigger on the raw file makes every delete of a PlaybackSession abort with a known
    // message. The test expects that message on stdout and both sessions kept.
    if (c.deleteFails)
      store::sample::rawSql(store::Configuration::defaultConfiguration().fileURL,
                            "CREATE TRIGGER keep BEFORE DELETE ON PlaybackSession "
                            "BEGIN SELECT RAISE(ABORT, 'sessions are kept here'); END");
    // Earlier logs, such as those from seeding, are cleared so that only this sync's lines are
    // compared.
    Database::shared().removeAllLogs();
    testing::internal::CaptureStdout();

    ApiClient::syncLocalSessionsWithServer(false);

    const auto console = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Only entries tagged with the sync's source file are kept, in stored order.
    for (const auto& entry : Database::shared().getAllLogs())
      if (entry.tag == "LocalSessionSync.cpp") lines.push_back(entry.message);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(storedSessionIds(), c.remaining);
    EXPECT_EQ(console.find("sessions are kept here") != std::string::npos, c.deleteFails) << console;
  }
}

// The server record (last update 7000, newer than 1000) also carries finish and ebook fields. Each
// of them must replace the local value.
TEST(LocalSessionSync, TheServersNewerProgressReplacesTheLocalValues) {
  AppEnvironment env;
  FakeMediaServer server;
  MainLoopThread mainLoop;
  connectTo(server.address());
  put(localProgress("local_1", kServer, "item-1", std::nullopt, 1000));
  Json newer = serverProgress("item-1", std::nullopt, 7000, 900);
  newer.update(
      {{"isFinished", true}, {"finishedAt", 6900}, {"ebookLocation", "epubcfi(/6/4)"}, {"ebookProgress", 0.5}});
  server.answer(
      "GET", "/api/me",
      FakeAnswer::json({{"id", "user-1"}, {"username", "listener"}, {"mediaProgress", Json::array({newer})}}));

  ApiClient::syncLocalSessionsWithServer(false);

  auto stored = Database::shared().getLocalMediaProgress("local_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->currentTime, 900);
  EXPECT_EQ(stored->progress, 0.9);
  EXPECT_TRUE(stored->isFinished);
  EXPECT_EQ(stored->lastUpdate, 7000);
  EXPECT_EQ(stored->finishedAt, 6900);
  EXPECT_EQ(stored->ebookLocation, "epubcfi(/6/4)");
  EXPECT_EQ(stored->ebookProgress, 0.5);
  EXPECT_EQ(stored->libraryItemId, "item-1");                         // the server's ids are not taken
  EXPECT_EQ(server.requestsTo("/api/session/local-all").size(), 0u);  // no session to upload
}

// The stored index of a connection, needed to make it the active one. A missing id fails the test
// but returns 0 so the test can go on.
std::int64_t indexOf(const std::string& connectionId) {
  for (const auto& c : Database::shared().getServerConnectionConfigs())
    if (c.id == connectionId) return c.index;
  ADD_FAILURE() << "no connection " << connectionId;
  return 0;
}

// A sync keeps to the connection it began with: another one selected while it waits for the user
// gets neither a request nor the first one's sessions.
TEST(LocalSessionSync, AServerSwitchDuringTheSyncKeepsEveryRequestOnTheFirstConnection) {
  // The second server is connected first and the first one last, so the sync begins on the first.
  AppEnvironment env;
  FakeMediaServer first;
  FakeMediaServer second;
  MainLoopThread mainLoop;
  connectTo(second.address(), kOther, "access-b");
  connectTo(first.address(), kServer, "access-a");
  put(localProgress("local_1", kServer, "item-1", std::nullopt, 1000));
  put(session("s1", kServer, false));
  put(session("s9", kOther, false));
  // Both servers hold their user answer behind the same gate, so either one would wait if it were
  // asked.
  auto gate = std::make_shared<Gate>();
  FakeAnswer heldUser =
      FakeAnswer::json({{"id", "user-1"}, {"username", "listener"}, {"mediaProgress", Json::array()}});
  heldUser.gate = gate;
  for (auto* server : {&first, &second}) {
    server->answer("GET", "/api/me", heldUser);
    server->answer("POST", "/api/session/local-all", FakeAnswer::json(Json::object()));
  }

  // The sync runs on its own thread so the test can switch connections while it waits for the
  // user.
  std::thread sync([] { ApiClient::syncLocalSessionsWithServer(false); });
  // Waits until the first server has the /api/me request, so the switch below happens during the
  // wait.
  ASSERT_TRUE(first.waitForRequests(1, patience));
  Database::shared().setServerConnectionConfigActiveIndex(indexOf(kOther));
  gate->open();
  sync.join();

  EXPECT_TRUE(second.requests().empty());
  const auto uploads = first.requestsTo("/api/session/local-all");
  ASSERT_EQ(uploads.size(), 1u);
  // The upload keeps the first connection's token, access-a. Only that connection's session s1 is
  // sent and deleted; s9 stays.
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer access-a");
  std::vector<std::string> uploaded;
  const Json body = Json::parse(uploads[0].body);
  for (const auto& s : body["sessions"]) uploaded.push_back(s["id"]);
  EXPECT_EQ(uploaded, std::vector<std::string>{"s1"});
  EXPECT_EQ(storedSessionIds(), std::vector<std::string>{"s9"});
}

// A connection removed while the sync waits for the user takes its token with it: nothing goes
// up (no request with an empty bearer), and its sessions stay.
TEST(LocalSessionSync, AConnectionRemovedDuringTheSyncGetsNoUpload) {
  AppEnvironment env;
  FakeMediaServer server;
  MainLoopThread mainLoop;
  connectTo(server.address());
  put(localProgress("local_1", kServer, "item-1", std::nullopt, 1000));
  put(session("s1", kServer, false));
  auto gate = std::make_shared<Gate>();
  FakeAnswer heldUser =
      FakeAnswer::json({{"id", "user-1"}, {"username", "listener"}, {"mediaProgress", Json::array()}});
  heldUser.gate = gate;
  server.answer("GET", "/api/me", heldUser);
  server.answer("POST", "/api/session/local-all", FakeAnswer::json(Json::object()));

  // As above, the sync waits on its own thread while the connection is deleted.
  std::thread sync([] { ApiClient::syncLocalSessionsWithServer(false); });
  ASSERT_TRUE(server.waitForRequests(1, patience));
  Database::shared().deleteServerConnectionConfig(kServer);
  gate->open();
  sync.join();

  // After the connection is gone the upload is not sent, and its session stays stored.
  EXPECT_TRUE(server.requestsTo("/api/session/local-all").empty());
  EXPECT_EQ(storedSessionIds(), std::vector<std::string>{"s1"});
}

// A reverse proxy's redirect to a login page or to https: the upload did not arrive, so nothing goes.
TEST(LocalSessionSync, AnUploadAnsweredWithARedirectDeletesNothing) {
  // Each redirect status is tried with a fresh environment.
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    AppEnvironment env;
    FakeMediaServer server;
    MainLoopThread mainLoop;
    LogCapture logs;
    connectTo(server.address());
    put(session("s1", kServer, false));
    FakeAnswer redirect = FakeAnswer::text("moved", status);
    // The redirect points at "/", which is scripted as a login page. The check below expects it
    // never to be fetched.
    redirect.headers = {{"Location", "/"}};
    server.answer("POST", "/api/session/local-all", redirect);
    server.answer("GET", "/", FakeAnswer::text("login page"));

    ApiClient::syncLocalSessionsWithServer(false);

    EXPECT_EQ(storedSessionIds(), std::vector<std::string>{"s1"});
    EXPECT_TRUE(server.requestsTo("/").empty());
    // The sync's log must name the upload's path and the redirect status among its records.
    bool named = false;
    for (const auto& r : logs.records())
      named = named ||
              r.text.find("api/session/local-all failed with status " + std::to_string(status)) != std::string::npos;
    EXPECT_TRUE(named);
  }
}

// What the server receives is every stored session of the connection encoded as the record it
// was stored as: embedded records, a link to a stored item and one to an item since deleted, a
// local item with its file URLs, texts with escapes, and a row edited behind the store's back.
TEST(LocalSessionSync, TheUploadCarriesTheEncodingOfEveryStoredSession) {
  AppEnvironment env;
  FakeMediaServer server;
  MainLoopThread mainLoop;
  connectTo(server.address());
  server.answer("POST", "/api/session/local-all", FakeAnswer::json(Json::object()));

  auto served = store::decodeJson<PlaybackSession>(fixture("playback-session.json"));
  served.serverConnectionConfigId = kServer;
  // A title with a quote, a backslash, a newline, non-ASCII letters and a control character, so
  // the encoding of escapes is compared byte for byte.
  served.displayTitle = "Quotes \" and \\ a\nline, \u00e9t\u00e9, \u0001";
  auto item = store::decodeJson<LocalLibraryItem>(fixture("local-book-item.json"));
  put(item);
  // A session built from the stored local item. With episode ep-1, its localMediaProgressId is the
  // item id + "-ep-1".
  PlaybackSession local = item.getPlaybackSession(std::nullopt);
  local.serverConnectionConfigId = kServer;
  local.episodeId = "ep-1";
  // Its library item is renamed "gone" and stored, then removed from the store below, so the
  // upload carries null for it.
  PlaybackSession orphan = session("orphan", kServer, false);
  orphan.libraryItem = store::decodeJson<LibraryItem>(fixture("book-item.json"));
  orphan.libraryItem->id = "gone";
  orphan.startedAt = 1.5e12;
  for (auto& s : {served, local, orphan, session("plain", kServer, true), session("edited", kServer, false),
                  session("elsewhere", kOther, false)})
    put(s);
  // Removes the stored item with id "gone" after the sessions were stored.
  store::Store::open()->write(
      [](store::Transaction& tx) { tx.removeWhere<LibraryItem>([](const LibraryItem& i) { return i.id == "gone"; }); });
  // Edits the stored body of the "edited" row through raw SQL. The upload must carry the edited
  // title, since it is read back from the store.
  store::sample::rawSql(store::Configuration::defaultConfiguration().fileURL,
                        "UPDATE PlaybackSession SET body=json_set(body, '$.displayTitle', 'Edited by hand') "
                        "WHERE pk='edited'");
  // The expected body is built from the sessions as read back from the store, filtered to kServer
  // in the same order.
  std::vector<PlaybackSession> ofConnection;
  for (auto& s : Database::shared().getAllPlaybackSessions())
    if (s.serverConnectionConfigId == kServer) ofConnection.push_back(s);
  const std::string expected = store::encodeJson(LocalPlaybackSessionSyncAllPayload::make(ofConnection)).dump();

  // A first sync, so the active session "plain" is deleted too, and only "elsewhere" of the other
  // connection stays.
  ApiClient::syncLocalSessionsWithServer(true);

  const auto uploads = server.requestsTo("/api/session/local-all");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, expected);
  // The cases above are what they claim to be.
  const Json sent = Json::parse(uploads[0].body);
  // Five kServer sessions in stored order: served, local, orphan, plain, edited; "elsewhere" is
  // left out.
  ASSERT_EQ(sent["sessions"].size(), 5u);
  EXPECT_TRUE(sent["sessions"][0]["libraryItem"].is_object());
  EXPECT_TRUE(sent["sessions"][0]["mediaMetadata"].contains("description"));
  EXPECT_EQ(sent["sessions"][1]["localMediaProgressId"], item.id + "-ep-1");
  EXPECT_EQ(sent["sessions"][1]["isLocal"], true);
  EXPECT_TRUE(sent["sessions"][2]["libraryItem"].is_null());
  EXPECT_EQ(sent["sessions"][4]["displayTitle"], "Edited by hand");
  EXPECT_EQ(storedSessionIds(), std::vector<std::string>{"elsewhere"});
}

// A position that is not a number has no JSON form: the sync sends nothing, deletes nothing and
// ends without throwing.
TEST(LocalSessionSync, ASessionWithoutAJsonFormHoldsBackTheUpload) {
  AppEnvironment env;
  FakeMediaServer server;
  MainLoopThread mainLoop;
  connectTo(server.address());
  server.answer("POST", "/api/session/local-all", FakeAnswer::json(Json::object()));
  PlaybackSession broken = session("s1", kServer, false);
  // A NaN position has no JSON form, so the whole upload fails to encode.
  broken.currentTime = std::numeric_limits<double>::quiet_NaN();
  put(broken);
  put(session("s2", kServer, false));
  testing::internal::CaptureStdout();

  // Even as a first sync, which would delete the active session too, nothing is removed; the
  // failure only shows on stdout as "not finite".
  EXPECT_NO_THROW(ApiClient::syncLocalSessionsWithServer(true));

  const auto console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("not finite"), std::string::npos) << console;
  EXPECT_TRUE(server.requestsTo("/api/session/local-all").empty());
  EXPECT_EQ(storedSessionIds(), (std::vector<std::string>{"s1", "s2"}));
}

// Bytes that keep trickling in never stall the transfer; the total deadline ends it all the same.
TEST(LocalSessionSync, AServerThatTricklesItsAnswerEndsTheSyncAtTheDeadline) {
  AppEnvironment env;
  const std::string user = R"({"id": "user-1", "username": "listener", "mediaProgress": []})";
  // A fake server that sends the user answer in pieces, with 500 ms between them.
  TricklingServer server(user, std::chrono::milliseconds(500));
  // The third limit, 1500 ms, is the one the expected console message names as the deadline for
  // the whole transfer.
  net::HttpClient::install(std::make_shared<net::HttpClient>(
      net::TransferLimits{std::chrono::seconds(2), std::chrono::seconds(2), std::chrono::milliseconds(1500)}));
  MainLoopThread mainLoop;
  LogCapture logs;
  connectTo(server.address());
  put(localProgress("local_1", kServer, "item-1", std::nullopt, 1000));
  put(session("s1", kServer, false));
  testing::internal::CaptureStdout();

  ApiClient::syncLocalSessionsWithServer(false);

  const auto console = testing::internal::GetCapturedStdout();
  // nullptr is installed in place of the limited client before any check runs.
  net::HttpClient::install(nullptr);
  EXPECT_NE(console.find("did not end within 1500 ms"), std::string::npos) << console;
  EXPECT_EQ(server.requestCount(), 1);  // no upload after the user failed
  // The session stays stored because no upload took place.
  EXPECT_EQ(storedSessionIds(), std::vector<std::string>{"s1"});
}

}  // namespace
}  // namespace ltv::test
