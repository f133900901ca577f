/*
 * Exercises HttpClient against in-process fake servers. Each test scripts answers on a
 * FakeMediaServer (or a TricklingServer), sends requests through the fixture's client or one with
 * tighter TransferLimits, then checks two things: the HttpResult handed to the completion, and
 * what the server recorded receiving. Completions run on a serial queue or on the main run loop,
 * and a ResultCollector gathers them; its waitFor blocks until a given count has arrived. Gates
 * hold answers back so tests can see requests in flight, and remote ports show which connection
 * each request used. A last test checks redactedUrl on its own.
 */
#include "platform/net/HttpClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/net/ResultCollector.hpp"
#include "tests/support/FakeMediaServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TricklingServer.hpp"

namespace ltv::net {
namespace {

using test::FakeAnswer;
using test::FakeMediaServer;
using test::ResultCollector;

class HttpClientTest : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last, after the client and the queue that talk to it, since
  // members are destroyed in reverse order.
  FakeMediaServer server;
  dispatch::SerialQueue completions{"HttpClientTest.completions"};
  HttpClient client;
  // Collects results from every client a test sends through, so counts taken with results.size()
  // span the whole test.
  ResultCollector<HttpResult> results;

  // Sends through the given client, or the fixture's own when none is passed; either way the
  // result lands in results on the completions queue.
  void send(HttpRequest request, HttpClient* through = nullptr) {
    (through ? *through : client).send(std::move(request), completions, [this](HttpResult r) {
      results.add(std::move(r));
    });
  }
  // Sets only the URL; the method and everything else keep HttpRequest's defaults, which later
  // tests expect to arrive as a GET with no headers or body.
  HttpRequest get(const std::string& path) {
    HttpRequest request;
    request.url = server.address() + path;
    return request;
  }
};

TEST_F(HttpClientTest, RequestsArriveAsSentAndAnswersComeBackWhole) {
  struct Case {
    HttpMethod method;
    const char* name;
    std::optional<Json> body;
  };
  const Case cases[] = {
      {HttpMethod::Get, "GET", std::nullopt},
      {HttpMethod::Post, "POST", Json{{"currentTime", 12.5}}},
      {HttpMethod::Patch, "PATCH", Json{{"isFinished", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is answered anew for each method, with a 201 and an extra header, so a default
    // 200 would be caught.
    FakeAnswer answer = FakeAnswer::json({{"ok", c.name}}, 201);
    answer.headers = {{"X-Answer", "yes"}};
    server.answer(c.name, "/api/thing", answer);
    HttpRequest request = get("/api/thing?expanded=1");
    request.method = c.method;
    request.headers = {{"Authorization", "Bearer abc"}};
    if (c.body) request.setJsonBody(*c.body);
    // Results pile up across cases, so each case waits for one more than it found.
    const auto before = results.size();
    send(request);
    auto all = results.waitFor(before + 1);
    ASSERT_EQ(all.size(), before + 1);
    const auto& result = all.back();
    ASSERT_TRUE(result.response) << result.error->description;
    EXPECT_EQ(result.response->status, 201);
    EXPECT_EQ(Json::parse(result.response->body), Json({{"ok", c.name}}));
    // The header was sent as X-Answer and is looked up in lower case.
    EXPECT_EQ(headerValue(result.response->headers, "x-answer"), "yes");

    const auto received = server.requests().back();
    EXPECT_EQ(received.method, c.name);
    EXPECT_EQ(received.target, "/api/thing?expanded=1");
    // Authorization arrives exactly once: the client neither drops nor duplicates a header it was
    // given.
    EXPECT_EQ(received.headerCount("Authorization"), 1u);
    EXPECT_EQ(received.header("Authorization"), "Bearer abc");
    // No Expect header goes out, with or without a body.
    EXPECT_FALSE(received.header("Expect"));
    if (c.body) {
      EXPECT_EQ(Json::parse(received.body), *c.body);
      EXPECT_EQ(received.header("Content-Type"), "application/json");
    } else {
      EXPECT_TRUE(received.body.empty());
    }
  }
}

TEST_F(HttpClientTest, CompletionRunsOnTheQueueOfItsRequest) {
  server.answer("GET", "/a", FakeAnswer::text("hi"));
  dispatch::SerialQueue other("HttpClientTest.other");
  ResultCollector<std::pair<bool, bool>> where;
  // Each completion records which of the two queues it found current at the time it ran.
  client.send(get("/a"), other, [&](HttpResult) { where.add({other.isCurrent(), completions.isCurrent()}); });
  client.send(get("/a"), completions, [&](HttpResult) { where.add({other.isCurrent(), completions.isCurrent()}); });
  auto seen = where.waitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  std::multiset<std::pair<bool, bool>> places(seen.begin(), seen.end());
  // A multiset, because the two completions may run in either order; one must run on each queue
  // and on neither of the others.
  EXPECT_EQ(places, (std::multiset<std::pair<bool, bool>>{{true, false}, {false, true}}));
}

// A completion for an idle serial queue may run on the client's own thread: one that waits there
// for another answer gets it all the same, round after round.
TEST_F(HttpClientTest, ACompletionThatWaitsForAnotherAnswerGetsIt) {
  server.answer("GET", "/a", FakeAnswer::text("outer"));
  server.answer("GET", "/b", FakeAnswer::text("inner"));
  dispatch::SerialQueue other("HttpClientTest.other");
  ResultCollector<std::string> inner;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The outer completion blocks on a second request; if the thread that reads answers were stuck
    // running it, /b would never be read and the collector would give up with "none".
    client.send(get("/a"), completions, [&](HttpResult) {
      // Shared and captured by value, so the inner completion keeps its collector alive even if
      // the outer one has returned.
      auto waited = std::make_shared<ResultCollector<std::string>>();
      client.send(get("/b"), other, [waited](HttpResult r) { waited->add(r.response ? r.response->body : "error"); });
      auto got = waited->waitFor(1);
      inner.add(got.empty() ? "none" : got[0]);
    });
    // inner keeps every round's result, so round n waits for n + 1 entries.
    auto seen = inner.waitFor(round + 1);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(seen.back(), "inner");
  }
}

// The last hold on a client may go with one of its completions.
TEST_F(HttpClientTest, ACompletionMayDropTheLastHoldOnItsClient) {
  server.answer("GET", "/a", FakeAnswer::text("hi"));
  ResultCollector<bool> dropped;
  auto held = std::make_shared<HttpClient>();
  // The completion waits on this until send has returned, so that its reset drops what is by then
  // the only hold on the client.
  std::promise<void> sent;
  held->send(get("/a"), completions, [&, sending = sent.get_future().share()](HttpResult r) {
    sending.wait();
    // Destroys the client from inside one of its own completions; held is captured by reference.
    held.reset();
    dropped.add(r.response.has_value());
  });
  sent.set_value();
  auto seen = dropped.waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]);
  // Whatever the client's teardown left detached must still finish within the test's patience.
  EXPECT_TRUE(dispatch::waitForDetachedTasks(test::patience));
}

TEST_F(HttpClientTest, ManyRequestsAreInFlightAtOnce) {
  auto gate = std::make_shared<test::Gate>();
  FakeAnswer held = FakeAnswer::text("late");
  held.gate = gate;
  server.answer("GET", "/held", held);
  constexpr int count = 8;
  for (int i = 0; i < count; ++i) send(get("/held"));
  // All of them reached the server while none had an answer.
  ASSERT_TRUE(server.waitForRequests(count, test::patience));
  // Eight requests reached the gated answer and none has completed, so none was waiting for
  // another to finish first.
  EXPECT_EQ(results.size(), 0u);
  gate->open();
  auto all = results.waitFor(count);
  ASSERT_EQ(all.size(), std::size_t{count});
  for (const auto& r : all)
    EXPECT_TRUE(r.response && r.response->body == "late") << (r.error ? r.error->description : r.response->body);
}

// The connections of a burst of requests serve the next burst: the last transfers of one, ending
// one by one, close none of them.
TEST_F(HttpClientTest, TheConnectionsOfABurstServeTheNextBurst) {
  constexpr int count = 16;
  // With 32 workers, each of the 16 held requests gets a worker of its own, and 100 requests per
  // connection keeps the server from closing connections between bursts.
  FakeMediaServer roomy(FakeMediaServer::Options{.threads = 2 * count, .requestsPerConnection = 100});
  std::set<int> ports[2];
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    // Held until all have arrived, so that each has a connection of its own.
    auto gate = std::make_shared<test::Gate>();
    FakeAnswer held = FakeAnswer::text("held");
    held.gate = gate;
    roomy.answer("GET", "/held", held);
    // Counted before the burst, because results keeps every burst's completions.
    const auto before = results.size();
    for (int i = 0; i < count; ++i) {
      HttpRequest request;
      request.url = roomy.address() + "/held";
      send(request);
    }
    // requests() keeps earlier bursts too, so the second burst waits for 32 in all.
    ASSERT_TRUE(roomy.waitForRequests((burst + 1) * count, test::patience));
    gate->open();
    ASSERT_EQ(results.waitFor(before + count).size(), before + count);
    const auto received = roomy.requests();
    // The last 16 received requests are this burst's; their remote ports name the connections they
    // used.
    for (auto it = received.end() - count; it != received.end(); ++it) ports[burst].insert(it->remotePort);
  }
  // Sixteen distinct ports: each request of the first burst had a connection of its own.
  EXPECT_EQ(ports[0].size(), std::size_t{count});
  // The second burst used exactly the same connections, so none was closed when the first burst's
  // transfers ended.
  EXPECT_EQ(ports[1], ports[0]);
}

// Senders on several threads at once: some start their request themselves, some find the
// handle busy and hand it to the worker; each gets exactly one answer.
TEST_F(HttpClientTest, RequestsFromManyThreadsAtOnceGetOneAnswerEach) {
  constexpr int threads = 4;
  constexpr int each = 25;
  // One worker per request (4 × 25 = 100), so no request waits on the server.
  FakeMediaServer roomy(FakeMediaServer::Options{.threads = threads * each});
  roomy.answer("GET", "/a", FakeAnswer::text("a"));
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        HttpRequest request;
        request.url = roomy.address() + "/a";
        send(request);
      }
    });
  for (auto& sender : senders) sender.join();
  auto all = results.waitFor(threads * each);
  ASSERT_EQ(all.size(), std::size_t{threads * each});
  for (const auto& r : all) EXPECT_TRUE(r.response && r.response->body == "a") << (r.error ? r.error->description : "");
  // Draining the queue lets any late duplicate completion run before the count is checked again.
  completions.sync([] {});
  EXPECT_EQ(results.size(), std::size_t{threads * each});
}

TEST_F(HttpClientTest, RequestsCompleteInTheOrderTheirAnswersCome) {
  auto first = std::make_shared<test::Gate>();
  FakeAnswer slow = FakeAnswer::text("slow");
  slow.gate = first;
  server.answer("GET", "/slow", slow);
  server.answer("GET", "/quick", FakeAnswer::text("quick"));
  send(get("/slow"));
  // Waits until /slow has reached the server, so /quick cannot overtake it on the way out.
  ASSERT_TRUE(server.waitForRequests(1, test::patience));
  send(get("/quick"));
  // /quick completes while /slow is still held, so one transfer does not block another.
  auto early = results.waitFor(1);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].response->body, "quick");
  first->open();
  auto all = results.waitFor(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].response->body, "slow");
}

TEST_F(HttpClientTest, SequentialRequestsReuseTheConnection) {
  server.answer("GET", "/a", FakeAnswer::text("a"));
  for (int i = 0; i < 3; ++i) {
    send(get("/a"));
    // Each request waits for the one before to complete, so all three can share one kept
    // connection.
    ASSERT_EQ(results.waitFor(i + 1).size(), std::size_t(i + 1));
  }
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 3u);
  // The same remote port on all three shows that the connection was reused.
  EXPECT_EQ(received[0].remotePort, received[1].remotePort);
  EXPECT_EQ(received[1].remotePort, received[2].remotePort);
}

// Handles of ended transfers serve the next ones: nothing of an earlier request goes with a later
// one, neither its method, body and headers nor the file URLs it was allowed.
TEST_F(HttpClientTest, ARequestCarriesNothingOfTheOneBeforeIt) {
  test::TempDir dir;
  const auto file = dir / "cover.jpg";
  std::ofstream(file) << "image bytes";
  server.answer("GET", "/a", FakeAnswer::text("a"));
  for (const char* method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    server.answer(method, "/a", FakeAnswer::text("sent"));
    HttpRequest earlier = get("/a");
    earlier.method = std::string_view(method) == "POST" ? HttpMethod::Post : HttpMethod::Patch;
    earlier.headers = {{"Authorization", "Bearer abc"}};
    earlier.setJsonBody(Json{{"currentTime", 1}});
    const auto before = results.size();
    // Counted before, because the server's log keeps the earlier method's requests.
    const auto receivedBefore = server.requests().size();
    send(earlier);
    ASSERT_EQ(results.waitFor(before + 1).size(), before + 1);
    for (std::size_t i = 1; i <= 2; ++i) {
      send(get("/a"));
      ASSERT_EQ(results.waitFor(before + 1 + i).size(), before + 1 + i);
    }
    const auto received = server.requests();
    ASSERT_EQ(received.size(), receivedBefore + 3);
    EXPECT_EQ(received[receivedBefore].method, method);
    // The two GETs that follow the upload must carry none of its method, Authorization,
    // Content-Type or body.
    for (const auto& request : {received[receivedBefore + 1], received[receivedBefore + 2]}) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_FALSE(request.header("Authorization"));
      EXPECT_FALSE(request.header("Content-Type"));
      EXPECT_TRUE(request.body.empty());
    }
    // A fresh connection is the earlier request's alone.
    EXPECT_EQ(received[receivedBefore + 1].remotePort, received[receivedBefore + 2].remotePort);
  }

  // The first request may read a file; the second, sent right after on a reused handle, must not
  // inherit that permission.
  for (const bool allowFileUrls : {true, false}) {
    SCOPED_TRACE(allowFileUrls ? "a file URL allowed" : "a file URL after one allowed");
    HttpRequest request;
    request.url = "file://" + file.string();
    request.allowFileUrls = allowFileUrls;
    const auto before = results.size();
    send(request);
    auto all = results.waitFor(before + 1);
    ASSERT_EQ(all.size(), before + 1);
    // A response only where file URLs were allowed: the disallowed request ends in an error.
    EXPECT_EQ(all.back().response.has_value(), allowFileUrls);
    if (allowFileUrls) {
      EXPECT_EQ(all.back().response->body, "image bytes");
    }
  }
}

// While the main run loop sleeps, it reads the answers meant for it itself.
TEST_F(HttpClientTest, AnswersOnTheMainRunLoopComeOnceEachOnTheThreadDrivingIt) {
  server.answer("GET", "/a", FakeAnswer::text("a"));
  auto& loop = dispatch::MainRunLoop::shared();
  for (const bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "at once" : "each after the previous answer");
    constexpr int count = 10;
    int answered = 0, onTheMainThread = 0, whole = 0;
    // A std::function, so that a completion can call it again to send the next request in the
    // one-after-another variant.
    std::function<void()> sendOne = [&] {
      client.send(get("/a"), loop, [&](HttpResult r) {
        ++answered;
        onTheMainThread += loop.isMainThread();
        whole += r.response && r.response->body == "a";
        // Stopping after the tenth answer ends runFor early; otherwise it would run out its
        // patience.
        if (answered == count) loop.stop();
        else if (!atOnce) sendOne();
      });
    };
    // All ten at once, or one whose completions send the next nine.
    for (int i = 0; i < (atOnce ? count : 1); ++i) sendOne();
    loop.runFor(test::patience);
    // Runs whatever was queued after the stop, so a late duplicate completion would show in the
    // counts.
    loop.runPending();
    EXPECT_EQ(answered, count);
    // Every completion ran on the thread driving the loop.
    EXPECT_EQ(onTheMainThread, count);
    EXPECT_EQ(whole, count);
  }
}

// While the main run loop runs a long task, or no thread drives it, the client's own thread reads
// its answers: left unread, they would end in the stall limit.
TEST_F(HttpClientTest, AnAnswerForTheMainRunLoopIsReadWhileTheLoopIsBusyOrNotDriven) {
  using std::chrono::milliseconds;
  // The second value is the stall limit; the third, 60 s, is the total limit, per the trickling
  // test below.
  constexpr auto stall = milliseconds(1000);
  HttpClient quick{TransferLimits{milliseconds(2000), stall, milliseconds(60'000)}};
  auto& loop = dispatch::MainRunLoop::shared();
  for (const bool driven : {true, false}) {
    SCOPED_TRACE(driven ? "busy in a task" : "not driven");
    auto gate = std::make_shared<test::Gate>();
    FakeAnswer held = FakeAnswer::text("a");
    held.gate = gate;
    server.answer("GET", "/held", held);
    const auto before = server.requests().size();
    std::optional<HttpResult> result;
    quick.send(get("/held"), loop, [&](HttpResult r) {
      result = std::move(r);
      loop.stop();
    });
    auto busy = [&] {
      gate->open();
      // Sleeps 2.5 s, two and a half times the stall limit, so the answer released by the gate is
      // only delivered if some other thread reads it during the sleep.
      std::this_thread::sleep_for(stall * 5 / 2);
    };
    if (driven) {
      // The loop sleeps on the request's socket when the task comes.
      std::thread poster([&] {
        if (server.waitForRequests(before + 1, test::patience)) loop.async(busy);
      });
      loop.runFor(test::patience);
      poster.join();
    } else {
      ASSERT_TRUE(server.waitForRequests(before + 1, test::patience));
      // The test thread stays away from the loop for the whole sleep and only then drives it.
      busy();
      loop.runFor(test::patience);
    }
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->response) << result->error->description;
    EXPECT_EQ(result->response->body, "a");
  }
}

TEST_F(HttpClientTest, BrokenTransfersEndInATransportError) {
  server.answer("GET", "/drop", FakeAnswer::failing(FakeAnswer::Failure::Drop));
  server.answer("GET", "/stall", FakeAnswer::failing(FakeAnswer::Failure::Stall));
  // A one-second stall limit, so that the stalled server fails fast.
  HttpClient quick{TransferLimits{std::chrono::seconds(2), std::chrono::seconds(1)}};
  // The server lives only inside this block, so its port has no listener once the block ends.
  int closedPort = 0;
  {
    FakeMediaServer gone;
    closedPort = gone.port();
  }
  // Each case breaks at a different stage: connection, answer, connect, URL parsing, and the
  // scheme check for a request without allowFileUrls.
  const std::pair<const char*, std::string> cases[] = {
      {"dropped connection", server.address() + "/drop"},
      {"stalled server", server.address() + "/stall"},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closedPort) + "/x"},
      {"not a URL", "::"},
      {"a file URL on a server request", "file:///etc/hostname"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    HttpRequest request;
    request.url = url;
    const auto before = results.size();
    send(request, &quick);
    auto all = results.waitFor(before + 1);
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_FALSE(all.back().response);
    ASSERT_TRUE(all.back().error);
    // Every failure carries a description that is not empty.
    EXPECT_FALSE(all.back().error->description.empty());
  }
}

TEST_F(HttpClientTest, ClosingTheClientCancelsRequestsInFlightOnce) {
  server.answer("GET", "/stall", FakeAnswer::failing(FakeAnswer::Failure::Stall));
  ResultCollector<HttpResult> cancelled;
  {
    HttpClient closing;
    closing.send(get("/stall"), completions, [&](HttpResult r) { cancelled.add(std::move(r)); });
    ASSERT_TRUE(server.waitForRequests(1, test::patience));
  }
  auto all = cancelled.waitFor(1);
  ASSERT_EQ(all.size(), 1u);
  // The cancelled request completes with an error, not a response.
  EXPECT_TRUE(all[0].error);
  // Draining the queue first means a second, late completion would be counted.
  completions.sync([] {});
  EXPECT_EQ(cancelled.size(), 1u);
}

// A server on another loopback address stands for another host.
FakeMediaServer otherHost() { return FakeMediaServer(FakeMediaServer::Options{.host = "127.0.0.2"}); }

FakeAnswer redirectTo(int status, const std::string& location) {
  // A 304 has no body: bytes after it would stay on the kept connection and be read as the
  // next request's answer.
  FakeAnswer answer = FakeAnswer::text(status == 304 ? "" : "moved", status);
  answer.headers = {{"Location", location}};
  return answer;
}

TEST_F(HttpClientTest, RedirectsKeepTheMethodOnlyWhereTheStatusSaysSo) {
  struct Case {
    const char* name;
    HttpMethod method;
    int status;
    bool followed;
  };
  const Case cases[] = {
      {"GET 301", HttpMethod::Get, 301, true},
      {"GET 302", HttpMethod::Get, 302, true},
      {"GET 303", HttpMethod::Get, 303, true},
      {"POST 307", HttpMethod::Post, 307, true},
      {"PATCH 308", HttpMethod::Patch, 308, true},
      // These would turn the request into a GET: the 3xx is the answer.
      {"POST 302", HttpMethod::Post, 302, false},
      {"POST 303", HttpMethod::Post, 303, false},
      {"PATCH 301", HttpMethod::Patch, 301, false},
      // Not redirects to follow.
      {"GET 304", HttpMethod::Get, 304, false},
      {"GET 300", HttpMethod::Get, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(methodName(c.method));
    const std::string from = "/from/" + std::to_string(c.status) + name;
    const std::string to = "/to/" + std::to_string(c.status) + name;
    server.answer(name, from, redirectTo(c.status, to));
    // For 301 to 303 the follow-up arrives as a GET, so the target answers GET; 307 and 308 keep
    // the method.
    server.answer(c.followed && c.status < 307 ? "GET" : name, to, FakeAnswer::json({{"arrived", true}}));
    HttpRequest request = get(from);
    request.method = c.method;
    request.headers = {{"Authorization", "Bearer same-host"}};
    // A body only on POST and PATCH, so 307 and 308 can be checked to resend it.
    if (c.method != HttpMethod::Get) request.setJsonBody({{"sessions", 1}});
    const auto before = results.size();
    send(request);
    auto all = results.waitFor(before + 1);
    ASSERT_EQ(all.size(), before + 1);
    ASSERT_TRUE(all.back().response) << all.back().error->description;
    // The target's log shows whether the redirect was followed and with what.
    const auto arrived = server.requestsTo(to);
    if (!c.followed) {
      // An unfollowed 3xx is delivered as the answer itself, and the target never hears from the
      // client.
      EXPECT_EQ(all.back().response->status, c.status);
      EXPECT_TRUE(arrived.empty());
      continue;
    }
    EXPECT_EQ(all.back().response->status, 200);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].method, c.status >= 307 ? name : "GET");
    // Within the same host, Authorization goes along with the redirect.
    EXPECT_EQ(arrived[0].header("Authorization"), "Bearer same-host");
    if (c.status >= 307) {
      EXPECT_EQ(Json::parse(arrived[0].body), Json({{"sessions", 1}}));
    }
  }
}

TEST_F(HttpClientTest, NoSecretHeaderFollowsARedirectToAnotherHost) {
  auto other = otherHost();
  other.answer("POST", "/auth/refresh", FakeAnswer::json({{"user", {{"accessToken", "from-elsewhere"}}}}));
  server.answer("POST", "/auth/refresh", redirectTo(307, other.address() + "/auth/refresh"));
  for (bool keepsToItsOrigin : {false, true}) {
    SCOPED_TRACE(keepsToItsOrigin ? "keeps to its origin" : "may leave its origin");
    HttpRequest request = get("/auth/refresh");
    request.method = HttpMethod::Post;
    request.headers = {{"x-refresh-token", "refresh-secret"},
                       {"Authorization", "Bearer access-secret"},
                       {"Content-Type", "application/json"}};
    // When set, the client must not leave the request's origin at all.
    request.keepsToItsOrigin = keepsToItsOrigin;
    const auto before = results.size();
    const auto arrivedBefore = other.requests().size();
    send(request);
    auto all = results.waitFor(before + 1);
    ASSERT_EQ(all.size(), before + 1);
    ASSERT_TRUE(all.back().response) << all.back().error->description;
    const auto arrived = other.requests();
    if (keepsToItsOrigin) {
      // The 307 is returned as the answer and the other host sees nothing.
      EXPECT_EQ(all.back().response->status, 307);
      EXPECT_EQ(arrived.size(), arrivedBefore);
      continue;
    }
    ASSERT_EQ(arrived.size(), arrivedBefore + 1);
    EXPECT_EQ(arrived.back().method, "POST");
    // Crossing hosts, both credential headers are dropped while Content-Type is kept.
    EXPECT_FALSE(arrived.back().header("x-refresh-token"));
    EXPECT_FALSE(arrived.back().header("Authorization"));
    EXPECT_EQ(arrived.back().header("Content-Type"), "application/json");
  }
}

TEST_F(HttpClientTest, ARedirectLoopEndsAfterFiveRedirects) {
  server.answer("GET", "/loop", redirectTo(302, "/loop"));
  send(get("/loop"));
  auto all = results.waitFor(1);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].error);
  EXPECT_NE(all[0].error->description.find("more than 5 redirects"), std::string::npos);
  // Six requests: the first and five redirects followed; the sixth 302 ends the transfer with the
  // error.
  EXPECT_EQ(server.requestsTo("/loop").size(), 6u);
}

TEST_F(HttpClientTest, AHeaderWithALineBreakIsNotSent) {
  server.answer("GET", "/a", FakeAnswer::text("a"));
  HttpRequest request = get("/a");
  request.headers = {{"Authorization", "Bearer NEW\r\nX-Injected: yes"}};
  send(request);
  auto all = results.waitFor(1);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].error);
  // The error description does not echo the injected text.
  EXPECT_EQ(all[0].error->description.find("X-Injected"), std::string::npos);
  // The request fails before anything reaches the server.
  EXPECT_TRUE(server.requests().empty());
}

// A kept-alive connection that the server closes after taking the request: the library would
// send it again on a new connection, and the server would take it twice.
TEST_F(HttpClientTest, ARequestOtherThanAGetIsSentOnceEvenWhenItsConnectionDrops) {
  server.answer("GET", "/warm", FakeAnswer::text("warm"));
  server.answer("POST", "/api/session/local-all", FakeAnswer::failing(FakeAnswer::Failure::Drop));
  // A first GET warms up a kept-alive connection that the upload could otherwise reuse.
  send(get("/warm"));
  ASSERT_EQ(results.waitFor(1).size(), 1u);
  HttpRequest upload = get("/api/session/local-all");
  upload.method = HttpMethod::Post;
  upload.setJsonBody({{"sessions", Json::array()}});
  send(upload);
  auto all = results.waitFor(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].error);
  // The server saw the POST once: the drop ended it in an error, with no second attempt.
  EXPECT_EQ(server.requestsTo("/api/session/local-all").size(), 1u);
}

// Uploads go out on connections of their own; one left open after its answer holds a worker of
// the server until the server's keep-alive timeout (seconds), so a server with two workers would
// leave the third upload unanswered, and the client's stall limit ends it.
TEST_F(HttpClientTest, AServerWithFewWorkersKeepsAnsweringALongRunOfUploads) {
  FakeMediaServer small(FakeMediaServer::Options{.threads = 2});
  small.answer("GET", "/api/me", FakeAnswer::json({{"id", "user"}}));
  small.answer("POST", "/api/session/local-all", FakeAnswer::json(Json::object()));
  small.answer("PATCH", "/api/me/progress/item", FakeAnswer::json(Json::object()));
  HttpClient quick{TransferLimits{std::chrono::seconds(2), std::chrono::seconds(1)}};
  constexpr int count = 40;
  // Every fourth request is a GET on a kept connection; the other even ones are PATCHes and the
  // odd ones POSTs. For example, i = 0 is a GET, 1 a POST, 2 a PATCH, 3 a POST and 4 a GET again,
  // which gives 10 GETs, 10 PATCHes and 20 POSTs.
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    HttpRequest request;
    // A kept connection for the reads between the uploads holds one of the two workers.
    if (i % 4 == 0) {
      request.url = small.address() + "/api/me";
    } else if (i % 2 == 0) {
      request.url = small.address() + "/api/me/progress/item";
      request.method = HttpMethod::Patch;
      request.setJsonBody({{"currentTime", i}});
    } else {
      request.url = small.address() + "/api/session/local-all";
      request.method = HttpMethod::Post;
      request.setJsonBody({{"sessions", Json::array()}});
    }
    send(request, &quick);
    // Each request waits for its answer before the next goes out, so a stuck upload fails at once,
    // within the one-second stall limit.
    auto all = results.waitFor(i + 1);
    ASSERT_EQ(all.size(), std::size_t(i + 1));
    ASSERT_TRUE(all[i].response && all[i].response->status == 200) << (all[i].error ? all[i].error->description : "");
  }
  // Forty requests, forty received: none was sent twice.
  EXPECT_EQ(small.requests().size(), std::size_t{count});
}

// Bytes that keep coming hold off the stall limit, but not the total one.
TEST_F(HttpClientTest, ATricklingAnswerOutlivesTheStallLimitButNotTheTotalOne) {
  test::TricklingServer trickle(R"({"slow": true})", std::chrono::milliseconds(100));  // 1.4 s
  struct Case {
    const char* name;
    TransferLimits limits;
    bool hasTotalDeadline;
    const char* failure;  // none: the whole body arrives
  };
  using std::chrono::milliseconds;
  // The stall limit of 400 ms only fails a gap of that length, and the gaps here are 100 ms; the
  // total limit of 500 ms fails the 1.4 s transfer; a request without a total deadline ignores
  // that limit.
  const Case cases[] = {
      {"stall limit below the whole transfer",
       {milliseconds(2000), milliseconds(400), milliseconds(60'000)},
       true,
       nullptr},
      {"total limit below it",
       {milliseconds(2000), milliseconds(60'000), milliseconds(500)},
       true,
       "did not end within 500 ms"},
      {"a request without a total limit",
       {milliseconds(2000), milliseconds(60'000), milliseconds(500)},
       false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient limited(c.limits);
    HttpRequest request;
    request.url = trickle.address() + "/api/me";
    request.hasTotalDeadline = c.hasTotalDeadline;
    const auto before = results.size();
    send(request, &limited);
    auto all = results.waitFor(before + 1);
    ASSERT_EQ(all.size(), before + 1);
    if (!c.failure) {
      ASSERT_TRUE(all.back().response) << all.back().error->description;
      EXPECT_EQ(all.back().response->body, R"({"slow": true})");
    } else {
      ASSERT_TRUE(all.back().error);
      // The timeout error names the total limit it exceeded.
      EXPECT_NE(all.back().error->description.find(c.failure), std::string::npos) << all.back().error->description;
    }
  }
}

TEST(RedactedUrlTest, DropsWhatMayCarryASecret) {
  // The query, the user and password, and the fragment are dropped; the scheme, host, port and
  // path stay, even for a file URL.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1/a/b?token=secret", "http://h:1/a/b"},
      {"https://user:pw@h/a#frag", "https://h/a"},
      {"http://h/a/b", "http://h/a/b"},
      {"file:///tmp/x?y", "file:///tmp/x"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(redactedUrl(url), expected) << url;
}

}  // namespace
}  // namespace ltv::net
