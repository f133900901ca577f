// The 401 road: refresh with the keychain's refresh token, store the new tokens, tell the web
// application, send the request once more; and each way it can fail.

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <string>

#include "App/Shared/util/Store.hpp"
#include "platform/net/JsonAnswer.hpp"
#include "tests/App/server/ApiClientFixture.hpp"

namespace ltv::test {
namespace {

const Json kUser = {{"id", "u1"}, {"username", "listener"}, {"mediaProgress", Json::array()}};

// Wraps the user object under "user", where the refresh step looks for accessToken and
// refreshToken.
FakeAnswer refreshAnswer(const Json& user) { return FakeAnswer::json({{"user", user}}); }

// The base supplies getUser and postReport. Their results land in users and reports, and token
// announcements land in tokenEvents as name and payload pairs.
class TokenRefreshTest : public UserAndReportCalls {
 protected:
  // Home's refresh token as the keychain currently holds it, or nullopt if it has been removed.
  std::optional<std::string> storedRefreshToken() { return SecureStorage().retrieveRefreshToken(home.id); }
  // The id of the connection Store treats as current, or nullopt when none is selected.
  std::optional<std::string> currentServerId() {
    auto current = Store::serverConfig();
    return current ? std::optional(current->id) : std::nullopt;
  }
  // Gets the user, whose first answer is a 401 that the server holds at the gate; returns once
  // the request has arrived.
  std::shared_ptr<Gate> getUserHeldAt401() {
    // answerOnce covers only this first GET /api/me, and later ones fall back to the existing
    // answers. The request count taken first lets the wait end exactly when this request arrives.
    auto gate = std::make_shared<Gate>();
    FakeAnswer held401 = FakeAnswer::text("Unauthorized", 401);
    held401.gate = gate;
    server.answerOnce("GET", "/api/me", held401);
    const auto before = server.requests().size();
    getUser();
    EXPECT_TRUE(server.waitForRequests(before + 1, patience));
    return gate;
  }
  // The same, with the 401 held until the connection "Away" to `away` is stored and current.
  ServerConnectionConfig selectAwayDuringA401(FakeMediaServer& away) {
    // The 401 is still held when Away is added, and the check confirms Away is current before the
    // gate releases it.
    auto gate = getUserHeldAt401();
    auto awayConnection = addConnection("Away", away.address(), "away-access", "away-refresh");
    EXPECT_EQ(currentServerId(), awayConnection.id);
    gate->open();
    return awayConnection;
  }
  // After a failed refresh there must be no current server and no refresh token for Home. There
  // must also be exactly one failure event carrying the fixed error payload, plus the clearing log
  // line.
  void expectSessionCleared() {
    EXPECT_FALSE(Store::serverConfig());
    EXPECT_FALSE(storedRefreshToken());
    ASSERT_EQ(tokenEvents.size(), 1u);
    EXPECT_EQ(tokenEvents[0].first, "onTokenRefreshFailure");
    EXPECT_EQ(tokenEvents[0].second, (Json{{"error", "Token refresh failed"}}));
    EXPECT_TRUE(logged("handleRefreshFailure: Token refresh failed, clearing session"));
  }
};

// This is the full success road: a 401, a refresh, the new tokens stored, one announcement, and
// one retry that succeeds.
TEST_F(TokenRefreshTest, A401IsRefreshedStoredAnnouncedAndRetriedWithTheNewToken) {
  server.answer("GET", "/api/me", FakeAnswer::json(kUser));
  // The server now refuses the current access token, so the first /api/me is answered 401.
  server.expireAccessTokens();
  // Standard output is captured so the secrets check below also covers console prints.
  testing::internal::CaptureStdout();
  getUser();
  ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1; }));
  const auto console = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(users[0]);
  EXPECT_EQ(users[0]->id, "u1");
  const auto newAccess = *server.lastIssuedAccessToken();
  const auto received = server.requests();
  // Exactly three requests are expected: the refused original, the refresh, and the retry.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].target, "/auth/refresh");
  EXPECT_EQ(received[1].method, "POST");
  // The refresh request carries the refresh token only in x-refresh-token. It has a JSON content
  // type, no Authorization header and an empty body.
  EXPECT_EQ(received[1].header("x-refresh-token"), kRefreshToken);
  EXPECT_EQ(received[1].header("Content-Type"), "application/json");
  EXPECT_FALSE(received[1].header("Authorization"));
  EXPECT_TRUE(received[1].body.empty());
  EXPECT_EQ(received[2].target, "/api/me");
  // A single Authorization header shows the new token replaced the old one instead of being added
  // beside it.
  EXPECT_EQ(received[2].headerCount("Authorization"), 1u);
  EXPECT_EQ(received[2].header("Authorization"), "Bearer " + newAccess);

  // Stored: the rotated refresh token in the keychain, the access token on the connection.
  EXPECT_EQ(storedRefreshToken(), server.refreshToken());
  EXPECT_EQ(Store::serverConfig()->token(), newAccess);
  ASSERT_EQ(tokenEvents.size(), 1u);
  EXPECT_EQ(tokenEvents[0].first, "onTokenRefresh");
  EXPECT_EQ(tokenEvents[0].second, (Json{{"accessToken", newAccess}}));

  // Each line must appear in the log. Only presence is checked, not order.
  for (const auto* line :
       {"getResourceWithTokenRefresh: 401 Unauthorized for request to api/me - attempting token refresh",
        "handleTokenRefresh: Attempting to refresh auth tokens for server Home",
        "handleTokenRefresh: Retrieved refresh token, attempting to refresh access token",
        "handleTokenRefresh: Successfully obtained new access token",
        "updateTokens: Updated refresh token in secure storage. Stored=true",
        "updateTokens: Updated access token in server connection config",
        "updateTokens: Successfully refreshed auth tokens for server Home",
        "handleTokenRefresh: Retrying original request with new token"})
    EXPECT_TRUE(logged(line)) << line;
  // No token in any log line or on the console.
  for (const auto& secret :
       {std::string(kAccessToken), std::string(kRefreshToken), newAccess, *server.refreshToken()}) {
    // Every token, old and new, access and refresh, is looked for as a substring in the log and on
    // the captured console.
    EXPECT_FALSE(loggedContaining(secret)) << secret;
    EXPECT_EQ(console.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TokenRefreshTest, TheRetrysAnswerDecidesTheResult) {
  struct Case {
    const char* name;
    FakeAnswer retryAnswer;
    bool reportResult;
    const char* line;
  };
  // Only a 2xx answer with JSON makes the report true. An empty 2xx, another 401, a 500 or
  // non-JSON text all give false, each with its own log line.
  const Case cases[] = {
      {"2xx with JSON", FakeAnswer::json(Json::object()), true, nullptr},
      {"2xx without a body", FakeAnswer::text(""), false,
       "retryOriginalRequest: Empty response with success status 200"},
      {"a second 401", FakeAnswer::text("Unauthorized", 401), false,
       "retryOriginalRequest: Request failed with status 401"},
      {"a 500", FakeAnswer::text("oops", 500), false, "retryOriginalRequest: Request failed with status 500"},
      {"a text that is no JSON", FakeAnswer::text("OK"), false, "retryOriginalRequest: Got string response of 2 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each round, so reports[0] is always this case's result.
    reports.clear();
    const auto refreshesBefore = server.requestsTo("/auth/refresh").size();
    server.expireAccessTokens();
    // The first post is refused for its expired token, so this one-time answer is taken by the
    // retry.
    server.answerOnce("POST", "/api/session/s1/sync", c.retryAnswer);
    postReport();
    ASSERT_TRUE(runMainLoopUntil([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports[0], c.reportResult);
    // Even a second 401 on the retry does not start another refresh.
    EXPECT_EQ(server.requestsTo("/auth/refresh").size(), refreshesBefore + 1);  // never a second refresh
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << c.line;
    }
  }
  EXPECT_TRUE(logged(
      "postResourceWithTokenRefresh: 401 Unauthorized for request to api/session/s1/sync - attempting token refresh"));

  // A value request whose retried answer is not text at all.
  server.expireAccessTokens();
  // These four bytes are not text. The retry's JSON decode fails and the user comes back empty.
  FakeAnswer binary = FakeAnswer::text(std::string("\xff\xfe\x00\x01", 4));
  server.answerOnce("GET", "/api/me", binary);
  getUser();
  ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1; }));
  EXPECT_FALSE(users[0]);
  EXPECT_TRUE(loggedContaining("retryOriginalRequest: JSON decode failed: the answer is not JSON"));
}

TEST_F(TokenRefreshTest, ARefreshThatFailsClearsTheSession) {
  // A second loopback host gives a server that is truly another host, for the redirect case.
  FakeMediaServer elsewhere(FakeMediaServer::Options{.host = "127.0.0.2"});
  elsewhere.answer("POST", "/auth/refresh", refreshAnswer({{"accessToken", "from-elsewhere"}}));
  auto redirectTo = [](const std::string& location) {
    FakeAnswer answer = FakeAnswer::text("moved", 307);
    answer.headers = {{"Location", location}};
    return answer;
  };
  struct Case {
    const char* name;
    std::optional<FakeAnswer> refresh;  // none: no refresh token in the keychain
    std::string line;
  };
  // Every case ends in the same cleared session. Only the logged reason differs, and for the cases
  // with a refresh answer that reason is matched as a prefix or substring.
  const Case cases[] = {
      {"no refresh token", std::nullopt, "handleTokenRefresh: No refresh token available for server Home"},
      {"refresh answered 401 with text", FakeAnswer::text("Unauthorized", 401),
       "handleTokenRefresh: Refresh request failed for server Home: the answer is not JSON (12 bytes, parsing stopped "
       "at byte 1)"},
      {"refresh dropped", FakeAnswer::failing(FakeAnswer::Failure::Drop),
       "handleTokenRefresh: Refresh request failed for server Home: "},
      {"no user", FakeAnswer::json({{"user", nullptr}}),
       "handleTokenRefresh: No access token in refresh response for server Home"},
      {"an empty access token", refreshAnswer({{"accessToken", ""}}),
       "handleTokenRefresh: No access token in refresh response for server Home"},
      {"a number out of range", FakeAnswer::text(R"({"user": {"accessToken": "N"}, "n": 1e999})"),
       "handleTokenRefresh: Refresh request failed for server Home: the answer holds a value that cannot be read"},
      {"a token with a line break", refreshAnswer({{"accessToken", "NEW\r\nX-Injected: yes"}}),
       "handleTokenRefresh: The refresh response for server Home holds a token with a control character"},
      {"a refresh token with a line break",
       refreshAnswer({{"accessToken", "NEW"}, {"refreshToken", "R\nX-Injected: yes"}}),
       "handleTokenRefresh: The refresh response for server Home holds a token with a control character"},
      // The refresh token must not reach another host, nor its answer become the connection's token.
      {"redirected to another host", redirectTo(elsewhere.address() + "/auth/refresh"),
       "handleTokenRefresh: Refresh request failed for server Home: the answer is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users.clear();
    tokenEvents.clear();
    // Each earlier case cleared the session, so Home is selected again and its refresh token
    // restored before each round.
    select(home);
    SecureStorage().storeRefreshToken(home.id, kRefreshToken);
    if (c.refresh) {
      server.answer("POST", "/auth/refresh", *c.refresh);
    } else {
      SecureStorage().removeRefreshToken(home.id);
    }
    server.expireAccessTokens();
    const auto refreshesBefore = server.requestsTo("/auth/refresh").size();
    getUser();
    ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1; }));
    EXPECT_FALSE(users[0]);
    // Cases that reached the server log extra detail after the expected text, so they match by
    // substring. The no-token line must match in full.
    EXPECT_TRUE(c.refresh ? loggedContaining(c.line) : logged(c.line)) << c.line;
    // A dropped refresh is sent once more by the transfer library, on a new connection.
    EXPECT_EQ(server.requestsTo("/auth/refresh").size() > refreshesBefore, c.refresh.has_value());
    expectSessionCleared();
    // The connection stays, with its access token.
    EXPECT_EQ(Database::shared().getServerConnectionConfigs().size(), 1u);
    // A failed refresh writes nothing to the connection itself.
    EXPECT_EQ(Database::shared().getServerConnectionConfigs()[0].token(), kAccessToken);
  }
  // The redirect was never followed, so the refresh token never reached the other host.
  EXPECT_TRUE(elsewhere.requests().empty());
  // No token with a line break was ever sent, so no injected header appears on any request.
  for (const auto& request : server.requests()) EXPECT_FALSE(request.header("X-Injected")) << request.target;
  // From now on there is no current server.
  getUser();
  EXPECT_FALSE(users.back());
  EXPECT_TRUE(logged("Server config not set"));
}

TEST_F(TokenRefreshTest, TheRefreshAnswersRefreshTokenIsKeptOnlyWhenItIsNew) {
  server.answer("GET", "/api/me", FakeAnswer::json(kUser));
  // The server accepts "fresh", so each retry carrying it succeeds.
  server.acceptAccessToken("fresh");
  const std::pair<Json, std::string> cases[] = {
      {{{"accessToken", "fresh"}, {"refreshToken", kRefreshToken}}, kRefreshToken},  // the same: nothing written
      {{{"accessToken", "fresh"}}, kRefreshToken},                                   // none: the old one stays
  };
  ApiClient::setTokenRefreshListener(nullptr);  // as before the database plug-in has loaded
  for (const auto& [user, kept] : cases) {
    // The two cases differ in JSON length, which is enough to tell them apart in the trace.
    SCOPED_TRACE(user.dump().size());
    users.clear();
    // A token the server refuses, so each round starts with a 401 and a refresh.
    Database::shared().updateServerConnectionConfigToken(home.id, "expired");
    server.answerOnce("POST", "/auth/refresh", refreshAnswer(user));
    getUser();
    ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1; }));
    EXPECT_TRUE(users[0]);
    EXPECT_EQ(storedRefreshToken(), kept);
    // With no "Stored=" line, the keychain was not written in either case.
    EXPECT_FALSE(loggedContaining("Stored="));
    EXPECT_EQ(Store::serverConfig()->token(), "fresh");
  }
  // With the listener removed, successful refreshes announce nothing.
  EXPECT_TRUE(tokenEvents.empty());
}

// Separate refreshes with one refresh token would fail once the server rotates it.
TEST_F(TokenRefreshTest, FiveRequestsAnswered401AtOnceShareOneRefresh) {
  auto gate = std::make_shared<Gate>();
  FakeAnswer heldRefresh = refreshAnswer({{"accessToken", "fresh"}, {"refreshToken", "rotated"}});
  heldRefresh.gate = gate;
  server.answerOnce("POST", "/auth/refresh", heldRefresh);
  server.answer("GET", "/api/me", FakeAnswer::json(kUser));
  server.expireAccessTokens();
  server.acceptAccessToken("fresh");
  // Five reads start at once, each one sent with the expired token.
  for (int i = 0; i < 5; ++i) getUser();
  // All five 401s reach the refresh step while the one refresh is held.
  ASSERT_TRUE(runMainLoopUntil([&] {
    int handedOver = 0;
    for (const auto& line : logLines()) handedOver += line.find("401 Unauthorized for request") != std::string::npos;
    return handedOver == 5;
  }));
  gate->open();
  ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 5; }));
  for (const auto& u : users) EXPECT_TRUE(u);
  EXPECT_EQ(server.requestsTo("/auth/refresh").size(), 1u);
  const auto retried = server.requestsTo("/api/me");
  // Ten requests are expected: five refused originals followed by five retries, and only the
  // retries at indices 5 to 9 carry "fresh".
  ASSERT_EQ(retried.size(), 10u);
  for (std::size_t i = 5; i < 10; ++i) EXPECT_EQ(retried[i].header("Authorization"), "Bearer fresh");
  EXPECT_EQ(storedRefreshToken(), "rotated");
  // One shared refresh produces one announcement.
  EXPECT_EQ(tokenEvents.size(), 1u);
}

TEST_F(TokenRefreshTest, A401ArrivingAfterARefreshRetriesWithItsToken) {
  server.answer("GET", "/api/me", FakeAnswer::json(kUser));
  // This request goes out with the old token and is held until a refresh has happened.
  auto gate = getUserHeldAt401();
  server.expireAccessTokens();
  ApiClient::postResourceWithTokenRefresh("api/session/s1/sync", PlaybackReport{}, [&](bool ok) {
    reports.push_back(ok);
    gate->open();
  });
  server.answer("POST", "/api/session/s1/sync", FakeAnswer::json(Json::object()));
  ASSERT_TRUE(runMainLoopUntil([&] { return reports.size() == 1 && users.size() == 1; }));
  EXPECT_TRUE(reports[0]);
  EXPECT_TRUE(users[0]);
  // The late 401 reuses the token from the finished refresh instead of starting a second one.
  EXPECT_EQ(server.requestsTo("/auth/refresh").size(), 1u);
  EXPECT_EQ(server.requestsTo("/api/me").back().header("Authorization"), "Bearer " + *server.lastIssuedAccessToken());
}

// A request's refresh, token update and retry use the connection it was sent to.
TEST_F(TokenRefreshTest, AServerSwitchDuringARequestKeepsEachServersTokensApart) {
  FakeMediaServer away;
  server.answer("GET", "/api/me", FakeAnswer::json(kUser));
  // Away becomes current while Home's 401 is held. Home's refresh and retry must still go to Home.
  const auto awayConnection = selectAwayDuringA401(away);
  ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1; }));

  EXPECT_TRUE(users[0]);
  EXPECT_TRUE(away.requests().empty());
  const auto refreshes = server.requestsTo("/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].header("x-refresh-token"), kRefreshToken);
  EXPECT_EQ(server.requestsTo("/api/me").back().header("Authorization"), "Bearer " + *server.lastIssuedAccessToken());
  // Home holds its new tokens; Away keeps its own and stays current; the web application, which
  // speaks to Away, is not handed Home's token.
  EXPECT_EQ(storedRefreshToken(), server.refreshToken());
  // Home's connection holds the newly issued access token, and Away keeps "away-access".
  for (const auto& c : Database::shared().getServerConnectionConfigs())
    EXPECT_EQ(c.token(), c.id == home.id ? *server.lastIssuedAccessToken() : std::string("away-access"));
  EXPECT_EQ(SecureStorage().retrieveRefreshToken(awayConnection.id), "away-refresh");
  EXPECT_EQ(currentServerId(), awayConnection.id);
  EXPECT_TRUE(tokenEvents.empty());
}

TEST_F(TokenRefreshTest, AFailedRefreshOfAConnectionNoLongerCurrentLeavesTheSelectionAlone) {
  FakeMediaServer away;
  server.answer("POST", "/auth/refresh", FakeAnswer::text("Unauthorized", 401));
  const auto awayConnection = selectAwayDuringA401(away);
  ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1; }));

  EXPECT_FALSE(users[0]);
  EXPECT_TRUE(logged("handleRefreshFailure: Token refresh failed, clearing session"));
  // Home's refresh token is removed, but Away stays current with its own refresh token, and no
  // failure is announced.
  EXPECT_FALSE(storedRefreshToken());
  EXPECT_EQ(currentServerId(), awayConnection.id);
  EXPECT_EQ(SecureStorage().retrieveRefreshToken(awayConnection.id), "away-refresh");
  EXPECT_TRUE(tokenEvents.empty());
}

// A large answer is decoded on a queue of its own (a small one on the main queue); the caller
// gets the value on the main queue.
TEST_F(TokenRefreshTest, TheRetrysLargeAnswerIsDecodedOffTheMainQueue) {
  Json large = kUser;
  // The padding alone is as long as the threshold, so the whole body exceeds it and takes the
  // off-queue decoding path.
  large["padding"] = std::string(net::kDecodedInPlaceBelow, 'x');
  server.answer("GET", "/api/me", FakeAnswer::json(large));
  auto& mainLoop = dispatch::MainRunLoop::shared();
  // -1 means the decoder never ran. It is atomic because the decoder may run on another thread.
  std::atomic<int> decodedOnMain{-1};
  std::optional<bool> answeredOnMain;
  // The decoder records which thread it ran on and returns the user id wrapped in std::any.
  ApiClient::ResultType counting{[&](const Json& json) -> std::any {
    decodedOnMain = mainLoop.isMainThread() ? 1 : 0;
    return json.at("id").get<std::string>();
  }};
  std::any value;
  // The retry is called directly with Home, a GET without a body, and the current access token.
  ApiClient::retryOriginalRequest(home, "api/me", net::HttpMethod::Get, std::nullopt, counting, kAccessToken,
                                  [&](std::any v) {
                                    answeredOnMain = mainLoop.isMainThread();
                                    value = std::move(v);
                                  });
  ASSERT_TRUE(runMainLoopUntil([&] { return answeredOnMain.has_value(); }));
  EXPECT_EQ(decodedOnMain, 0);
  EXPECT_TRUE(*answeredOnMain);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(std::any_cast<std::string>(value), "u1");
}

TEST_F(TokenRefreshTest, AConnectionRemovedDuringTheRoadEndsItWithoutSecretsLeftBehind) {
  // Removed before the 401 arrives.
  auto gate = getUserHeldAt401();
  // The connection and its refresh token are removed while the 401 is still held.
  Database::shared().deleteServerConnectionConfig(home.id);
  SecureStorage().removeRefreshToken(home.id);
  gate->open();
  ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1; }));
  EXPECT_FALSE(users[0]);
  // With no config there is nothing to refresh with, so no refresh request is sent.
  EXPECT_TRUE(logged("handleTokenRefresh: No server config available"));
  EXPECT_TRUE(server.requestsTo("/auth/refresh").empty());

  // Removed while its refresh is under way.
  home = addConnection("Home", server.address(), kAccessToken, kRefreshToken);
  auto refreshGate = std::make_shared<Gate>();
  FakeAnswer heldRefresh = refreshAnswer({{"accessToken", "fresh"}, {"refreshToken", "rotated"}});
  heldRefresh.gate = refreshGate;
  server.answerOnce("POST", "/auth/refresh", heldRefresh);
  server.expireAccessTokens();
  getUser();
  // The refresh token has been read and the refresh is held, so the removal happens mid-refresh.
  ASSERT_TRUE(runMainLoopUntil([&] { return loggedContaining("Retrieved refresh token"); }));
  Database::shared().deleteServerConnectionConfig(home.id);
  SecureStorage().removeRefreshToken(home.id);
  refreshGate->open();
  ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 2; }));
  EXPECT_FALSE(users[1]);
  // The retry stops for lack of a config. The rotated refresh token and the fresh access token are
  // not stored anywhere.
  EXPECT_TRUE(logged("retryOriginalRequest: No server config available"));
  EXPECT_FALSE(storedRefreshToken());
  EXPECT_FALSE(SecureStorage().retrieveAccessToken(home.id));
}

}  // namespace
}  // namespace ltv::test
