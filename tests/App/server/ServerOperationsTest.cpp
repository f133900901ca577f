// What each server operation sends and what its caller receives, in both calling styles, and
// cover images through the shared URL session.

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "platform/net/URLSession.hpp"
#include "tests/App/server/ApiClientFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::test {
namespace {

// A minimal session answer shared by every play-path stub. Its id "play-1" is what a successful
// start must hand back, and the local-report step decodes the same object into a PlaybackSession.
const Json kSession = {{"id", "play-1"},  {"mediaType", "book"},  {"duration", 60.0},
                       {"playMethod", 0}, {"timeListening", 0.0}, {"currentTime", 5.0}};

// Re-reads and parses the book fixture from the LTV_ITEM_FIXTURES directory on each call. The
// server stubs and the id checks therefore compare against the same file content.
Json bookItem() {
  std::ifstream file(std::string(LTV_ITEM_FIXTURES) + "/book-item.json");
  return Json::parse(file);
}

// Encodes a width×height RGBA image, with every channel set to 200, into PNG bytes in memory. For
// example, 3×2 gives 24 pixel bytes with a 12-byte row stride. stb hands the encoded chunks to the
// lambda, which appends each one to the string passed as its context.
std::string pngBytes(int width, int height) {
  std::string bytes;
  const std::vector<unsigned char> pixels(width * height * 4, 200);
  stbi_write_png_to_func(
      [](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
      &bytes, width, height, 4, pixels.data(), width * 4);
  return bytes;
}

class ServerOperationsTest : public ApiClientFixture {
 protected:
  // Runs an operation's waiting form on a task while this thread drives the main loop.
  template <class Operation>
  auto awaitOnTask(Operation operation) {
    // The blocking form runs on its own thread so it can wait there while this thread pumps the
    // main loop. Polling the future with a zero timeout keeps the predicate from blocking. If the
    // loop gives up, get() still waits for the task to finish.
    auto result = std::async(std::launch::async, operation);
    EXPECT_TRUE(
        runMainLoopUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return result.get();
  }
  // Callers use this right after their operation has completed, so the newest recorded request is
  // the one that operation sent.
  RecordedRequest lastRequest() { return server.requests().back(); }
};

// Each episode form gets its own stubbed path. No episode leaves the path bare, "ep-1" adds a
// segment, and an empty string adds an empty segment, which leaves the trailing slash.
TEST_F(ServerOperationsTest, SessionStartsPostToThePlayPathAndAreStampedWithTheirServer) {
  server.answer("POST", "/api/items/li-1/play", FakeAnswer::json(kSession));
  server.answer("POST", "/api/items/li-1/play/ep-1", FakeAnswer::json(kSession));
  server.answer("POST", "/api/items/li-1/play/", FakeAnswer::json(kSession));
  struct Case {
    std::optional<std::string> episode;
    bool forceTranscode;
    const char* target;
  };
  const Case cases[] = {
      {std::nullopt, false, "/api/items/li-1/play"},
      {"ep-1", true, "/api/items/li-1/play/ep-1"},
      {"", false, "/api/items/li-1/play/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<PlaybackSession> session;
    // This is the callback form. The session is captured in the callback, and the main loop is
    // pumped until it arrives.
    ApiClient::startPlaybackSession("li-1", c.episode, c.forceTranscode, [&](PlaybackSession s) { session = s; });
    ASSERT_TRUE(runMainLoopUntil([&] { return session.has_value(); }));
    EXPECT_EQ(session->id, "play-1");
    // The stamp records the connection and address the request went to, here the fixture's Home
    // server.
    EXPECT_EQ(session->serverConnectionConfigId, home.id);
    EXPECT_EQ(session->serverAddress, server.address());
    const auto sent = lastRequest();
    EXPECT_EQ(sent.target, c.target);
    const auto body = Json::parse(sent.body);
    // The two flags are strings, "1" or "", and they always take opposite values. With
    // forceTranscode true the body carries forceTranscode "1" and forceDirectPlay "".
    EXPECT_EQ(body["forceDirectPlay"], c.forceTranscode ? "" : "1");
    EXPECT_EQ(body["forceTranscode"], c.forceTranscode ? "1" : "");
    EXPECT_EQ(body["mediaPlayer"], "AVPlayer");
    EXPECT_EQ(body["deviceInfo"]["manufacturer"], "Apple");
  }
}

TEST_F(ServerOperationsTest, AFailedSessionStartDeliversAnEmptySession) {
  // The answer is valid JSON but not shaped like a session, so decoding fails. The waiting form
  // then returns a default-constructed session with no stamp, and logs the failure.
  server.answer("POST", "/api/items/li-1/play", FakeAnswer::json({{"not", "a session"}}));
  const auto session = awaitOnTask([] { return ApiClient::startPlaybackSession("li-1", std::nullopt, false); });
  EXPECT_TRUE(session.id.empty());
  EXPECT_TRUE(session.audioTracks.empty());
  EXPECT_FALSE(session.serverConnectionConfigId);
  EXPECT_TRUE(logged("startPlaybackSession: Failed to create playback session"));
}

// The stamp names the server the request went to, not the one selected while it ran.
TEST_F(ServerOperationsTest, ASessionStartedBeforeAServerSwitchIsStampedWithItsOwnServer) {
  FakeMediaServer away;
  // The gate holds the play answer until it is opened, keeping the request in flight across the
  // switch.
  auto gate = std::make_shared<Gate>();
  FakeAnswer held = FakeAnswer::json(kSession);
  held.gate = gate;
  server.answer("POST", "/api/items/li-1/play", held);
  std::optional<PlaybackSession> session;
  ApiClient::startPlaybackSession("li-1", std::nullopt, false, [&](PlaybackSession s) { session = s; });
  // This waits until the request has reached the server, so the switch below really happens
  // mid-request.
  ASSERT_TRUE(server.waitForRequests(1, patience));
  // Adding Away makes it the current connection while Home's answer is still held.
  addConnection("Away", away.address(), "away-access", "away-refresh");
  gate->open();
  ASSERT_TRUE(runMainLoopUntil([&] { return session.has_value(); }));
  EXPECT_EQ(session->serverConnectionConfigId, home.id);
  EXPECT_EQ(session->serverAddress, server.address());
}

TEST_F(ServerOperationsTest, ReportsPostTheirBodiesAndTellWhetherTheServerTookThem) {
  // Three endpoints answer three ways: sync with a JSON object, local with an empty 200, and
  // local-all with 503.
  server.answer("POST", "/api/session/play-1/sync", FakeAnswer::json(Json::object()));
  server.answer("POST", "/api/session/local", FakeAnswer::text("", 200));
  server.answer("POST", "/api/session/local-all", FakeAnswer::text("busy", 503));

  EXPECT_TRUE(awaitOnTask([&] {
    return ApiClient::reportPlaybackProgress(PlaybackReport{10, 60, 4}, "play-1", home);
  }));
  // PlaybackReport{10, 60, 4} is sent as currentTime, duration and timeListened, each as a double.
  EXPECT_EQ(Json::parse(lastRequest().body), (Json{{"currentTime", 10.0}, {"duration", 60.0}, {"timeListened", 4.0}}));

  PlaybackSession local = store::decodeJson<PlaybackSession>(kSession);
  // For this report an empty 200 counts as taken. The body must equal the session's own JSON
  // encoding.
  EXPECT_TRUE(awaitOnTask([&] { return ApiClient::reportLocalPlaybackProgress(local, home); }));
  EXPECT_EQ(Json::parse(lastRequest().body), store::encodeJson(local));

  // Answered 503: the caller keeps its sessions for the next upload.
  EXPECT_FALSE(awaitOnTask([&] { return ApiClient::reportAllLocalPlaybackSessions({local}); }));
  const auto all = Json::parse(lastRequest().body);
  // Each session goes under "sessions", next to a four-field deviceInfo.
  EXPECT_EQ(all["sessions"].size(), 1u);
  EXPECT_EQ(all["deviceInfo"].size(), 4u);
  // Re-stubbing local-all with JSON lets the empty upload succeed. Its body then holds only an
  // empty sessions array and no deviceInfo.
  server.answer("POST", "/api/session/local-all", FakeAnswer::json(Json::object()));
  EXPECT_TRUE(awaitOnTask([] { return ApiClient::reportAllLocalPlaybackSessions({}); }));
  EXPECT_EQ(Json::parse(lastRequest().body), (Json{{"sessions", Json::array()}}));
}

TEST_F(ServerOperationsTest, ReadsTheUserAndItemsWithProgress) {
  server.answer("GET", "/api/me",
                FakeAnswer::json({{"id", "u1"}, {"username", "me"}, {"mediaProgress", Json::array()}}));
  server.answer("GET", "/api/items/li-1", FakeAnswer::json(bookItem()));
  // The user is read through the waiting form on a task thread, and the operation logs its name.
  const auto user = awaitOnTask([] { return ApiClient::getCurrentUser(); });
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "me");
  EXPECT_TRUE(logged("getCurrentUser"));
  // On the main thread itself, the wait keeps the main loop going.
  EXPECT_TRUE(ApiClient::getCurrentUser());

  // An episode adds an episodeId query value after the fixed expanded and include values.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "/api/items/li-1?expanded=1&include=progress"},
      {"ep-2", "/api/items/li-1?expanded=1&include=progress&episodeId=ep-2"},
  };
  for (const auto& [episode, target] : cases) {
    // The outer optional tells whether the callback has run. The inner one is the item, or absent
    // on failure.
    std::optional<std::optional<LibraryItem>> item;
    ApiClient::getLibraryItemWithProgress("li-1", episode, [&](std::optional<LibraryItem> i) { item = i; });
    ASSERT_TRUE(runMainLoopUntil([&] { return item.has_value(); }));
    ASSERT_TRUE(*item);
    EXPECT_EQ((*item)->id, bookItem()["id"]);
    EXPECT_EQ(lastRequest().target, target);
  }
}

TEST_F(ServerOperationsTest, ProgressUpdatesPatchTheItemOrEpisodePath) {
  struct Case {
    std::optional<std::string> episode;
    const char* target;
    const char* line;
  };
  // No episode logs "NIL" and an empty one logs nothing between the spaces. Both patch the item
  // path, while "ep-3" adds an episode segment.
  const Case cases[] = {
      {std::nullopt, "/api/me/progress/li-1", "updateMediaProgress li-1 NIL [\"isFinished\": true]"},
      {"", "/api/me/progress/li-1", "updateMediaProgress li-1  [\"isFinished\": true]"},
      {"ep-3", "/api/me/progress/li-1/ep-3", "updateMediaProgress li-1 ep-3 [\"isFinished\": true]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    server.answer("PATCH", c.target, FakeAnswer::json(Json::object()));
    // Results are collected in a vector, so a callback that ran twice would show up as a second
    // entry.
    std::vector<bool> results;
    ApiClient::updateMediaProgress("li-1", c.episode, {{"isFinished", true}}, [&](bool ok) { results.push_back(ok); });
    ASSERT_TRUE(runMainLoopUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(lastRequest().method, "PATCH");
    EXPECT_EQ(lastRequest().target, c.target);
    EXPECT_EQ(Json::parse(lastRequest().body), (Json{{"isFinished", true}}));
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

// An id is one path segment or one query value, whatever it holds; plain ones go out as they are.
TEST_F(ServerOperationsTest, IdsAreEscapedInTheirSegmentOrQueryValue) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::function<void()> send;  // waits for its answer
    std::string target;
  };
  // Each factory captures its ids by value. The closures stored in the cases array stay valid
  // after the factory returns, and each one blocks until its answer comes.
  auto report = [this](std::string id) {
    return [this, id] { awaitOnTask([&] { return ApiClient::reportPlaybackProgress({1, 2, 0}, id, home); }); };
  };
  auto start = [this](std::string item, std::optional<std::string> episode) {
    return
        [this, item, episode] { awaitOnTask([&] { return ApiClient::startPlaybackSession(item, episode, false); }); };
  };
  auto read = [this](std::string item, std::optional<std::string> episode) {
    return [this, item, episode] { awaitOnTask([&] { return ApiClient::getLibraryItemWithProgress(item, episode); }); };
  };
  auto finish = [this](std::string item, std::optional<std::string> episode) {
    return [this, item, episode] {
      awaitOnTask([&] { return ApiClient::updateMediaProgress(item, episode, {{"isFinished", true}}); });
    };
  };
  // Plain unreserved characters such as letters, digits, "-", "_" and "~" go out as they are. The
  // reserved characters, dots, the NUL and each non-ASCII byte go out as uppercase %XX escapes
  // inside their own segment or query value.
  const Case cases[] = {
      {"plain", report("Ab9-_~z"), "/api/session/Ab9-_~z/sync"},
      {"query and fragment", report("ses9?x=1#frag"), "/api/session/ses9%3Fx%3D1%23frag/sync"},
      {"another path", report("../../auth/refresh"), "/api/session/%2E%2E%2F%2E%2E%2Fauth%2Frefresh/sync"},
      {"a NUL", report("ses\0cut"s), "/api/session/ses%00cut/sync"},
      {"not ASCII",
       report("s\xc3\xa9"
              "ance"),
       "/api/session/s%C3%A9ance/sync"},
      {"dot segments", start("li_book1/../li_book1", std::nullopt), "/api/items/li_book1%2F%2E%2E%2Fli_book1/play"},
      {"episode segment", start("li-1", "ep 1/2"), "/api/items/li-1/play/ep%201%2F2"},
      {"query value", read("li-1", "ep&x=1"), "/api/items/li-1?expanded=1&include=progress&episodeId=ep%26x%3D1"},
      {"item in the query's path", read("a?b", std::nullopt), "/api/items/a%3Fb?expanded=1&include=progress"},
      {"progress path", finish("a/b", "c#d"), "/api/me/progress/a%2Fb/c%23d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    EXPECT_EQ(lastRequest().target, c.target);
  }
  // No request reached /auth/refresh, so the "another path" id stayed inside its single segment.
  EXPECT_TRUE(server.requestsTo("/auth/refresh").empty());
}

TEST_F(ServerOperationsTest, CoverImagesComeOnTheURLSessionsQueueOnlyWhenDataArrived) {
  // The server offers a 3×2 PNG at /cover.png and an HTML 404 at /missing.png. Neither needs a
  // token.
  server.answer("GET", "/cover.png", [] {
    FakeAnswer a = FakeAnswer::text(pngBytes(3, 2));
    a.contentType = "image/png";
    return a;
  }());
  server.answer("GET", "/missing.png", FakeAnswer::text("<html>not found</html>", 404));
  server.allowWithoutToken("/cover.png");
  server.allowWithoutToken("/missing.png");
  TempDir dir;
  // The local file is 4×4, a size different from the served cover, so each result can be traced to
  // its source.
  std::ofstream(dir / "cover.png", std::ios::binary) << pngBytes(4, 4);

  struct Fetched {
    std::string url;
    std::optional<media::Image> image;
    bool onSessionQueue;
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Fetched> fetched;
  // Callbacks run off this thread. Each one records its URL, its image, and whether it ran on the
  // shared session's delegate queue, all under the mutex, then wakes the waiter.
  auto fetch = [&](const std::string& url) {
    ApiClient::fetchImage(url, [&, url](std::optional<media::Image> image) {
      std::lock_guard lock(mutex);
      fetched.push_back({url, std::move(image), net::URLSession::shared().delegateQueue().isCurrent()});
      arrived.notify_all();
    });
  };
  // The missing file fails in the transfer step that starts it, so its (absent) callback would
  // come before the later fetches'.
  fetch("file://" + (dir / "none.png").string());
  fetch(server.address() + "/cover.png");
  fetch(server.address() + "/missing.png");
  fetch("file://" + (dir / "cover.png").string());
  std::unique_lock lock(mutex);
  // It waits for three results, not four, because the missing local file never calls back.
  ASSERT_TRUE(arrived.wait_for(lock, patience, [&] { return fetched.size() == 3; }));
  lock.unlock();
  // An empty sync on the delegate queue returns only after anything already queued there has run.
  // A stray extra callback would therefore be in fetched before the checks.
  net::URLSession::shared().delegateQueue().sync([] {});

  std::map<std::string, std::optional<std::pair<int, int>>> sizes;
  for (const auto& f : fetched) {
    EXPECT_TRUE(f.onSessionQueue);
    // Keyed by URL, with nullopt for a fetch that produced no image.
    sizes[f.url] = f.image ? std::optional(std::pair(f.image->width, f.image->height)) : std::nullopt;
  }
  EXPECT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[server.address() + "/cover.png"], std::pair(3, 2));
  // The 404 delivered bytes but no image, so it counts as not arrived.
  EXPECT_EQ(sizes[server.address() + "/missing.png"], std::nullopt);
  EXPECT_EQ(sizes["file://" + (dir / "cover.png").string()], std::pair(4, 4));
  // No fetch carried an Authorization header, even the ones sent to the API server.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.header("Authorization"));
}

}  // namespace
}  // namespace ltv::test
