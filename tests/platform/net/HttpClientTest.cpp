#include "platform/net/HttpClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "tests/platform/net/ResultCollector.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace ltv::net {
namespace {

using test::FakeAnswer;
using test::FakeMediaServer;
using test::ResultCollector;

class HttpClientTest : public ::testing::Test {
 protected:
  FakeMediaServer server;
  dispatch::SerialQueue completions{"HttpClientTest.completions"};
  HttpClient client;
  ResultCollector<HttpResult> results;

  void send(HttpRequest request, HttpClient* through = nullptr) {
    (through ? *through : client).send(std::move(request), completions, [this](HttpResult r) { results.add(std::move(r)); });
  }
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
    FakeAnswer answer = FakeAnswer::json({{"ok", c.name}}, 201);
    answer.headers = {{"X-Answer", "yes"}};
    server.answer(c.name, "/api/thing", answer);
    HttpRequest request = get("/api/thing?expanded=1");
    request.method = c.method;
    request.headers = {{"Authorization", "Bearer abc"}};
    if (c.body) request.setJsonBody(*c.body);
    const auto before = results.size();
    send(request);
    auto all = results.waitFor(before + 1);
    ASSERT_EQ(all.size(), before + 1);
    const auto& result = all.back();
    ASSERT_TRUE(result.response) << result.error->description;
    EXPECT_EQ(result.response->status, 201);
    EXPECT_EQ(Json::parse(result.response->body), Json({{"ok", c.name}}));
    EXPECT_EQ(headerValue(result.response->headers, "x-answer"), "yes");

    const auto received = server.requests().back();
    EXPECT_EQ(received.method, c.name);
    EXPECT_EQ(received.target, "/api/thing?expanded=1");
    EXPECT_EQ(received.headerCount("Authorization"), 1u);
    EXPECT_EQ(received.header("Authorization"), "Bearer abc");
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
  client.send(get("/a"), other, [&](HttpResult) { where.add({other.isCurrent(), completions.isCurrent()}); });
  client.send(get("/a"), completions, [&](HttpResult) { where.add({other.isCurrent(), completions.isCurrent()}); });
  auto seen = where.waitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  std::multiset<std::pair<bool, bool>> places(seen.begin(), seen.end());
  EXPECT_EQ(places, (std::multiset<std::pair<bool, bool>>{{true, false}, {false, true}}));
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
  EXPECT_EQ(results.size(), 0u);
  gate->open();
  auto all = results.waitFor(count);
  ASSERT_EQ(all.size(), std::size_t{count});
  for (const auto& r : all) EXPECT_TRUE(r.response && r.response->body == "late") << (r.error ? r.error->description : r.response->body);
}

TEST_F(HttpClientTest, RequestsCompleteInTheOrderTheirAnswersCome) {
  auto first = std::make_shared<test::Gate>();
  FakeAnswer slow = FakeAnswer::text("slow");
  slow.gate = first;
  server.answer("GET", "/slow", slow);
  server.answer("GET", "/quick", FakeAnswer::text("quick"));
  send(get("/slow"));
  ASSERT_TRUE(server.waitForRequests(1, test::patience));
  send(get("/quick"));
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
    ASSERT_EQ(results.waitFor(i + 1).size(), std::size_t(i + 1));
  }
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].remotePort, received[1].remotePort);
  EXPECT_EQ(received[1].remotePort, received[2].remotePort);
}

TEST_F(HttpClientTest, BrokenTransfersEndInATransportError) {
  server.answer("GET", "/drop", FakeAnswer::failing(FakeAnswer::Failure::Drop));
  server.answer("GET", "/stall", FakeAnswer::failing(FakeAnswer::Failure::Stall));
  // A one-second stall limit, so that the stalled server fails fast.
  HttpClient quick{TransferLimits{std::chrono::seconds(2), std::chrono::seconds(1)}};
  int closedPort = 0;
  {
    FakeMediaServer gone;
    closedPort = gone.port();
  }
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
  EXPECT_TRUE(all[0].error);
  completions.sync([] {});
  EXPECT_EQ(cancelled.size(), 1u);
}

TEST(RedactedUrlTest, DropsWhatMayCarryASecret) {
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
