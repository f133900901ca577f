// The request layer: URL and header forms, what each answer becomes, and requests that end
// without an answer.

#include <gtest/gtest.h>

#include "tests/App/server/ApiClientFixture.hpp"

namespace ltv::test {
namespace {

// A minimal user document, with mediaProgress given as an empty array.
const Json kUser = {{"id", "u1"}, {"username", "listener"}, {"mediaProgress", Json::array()}};

class ApiClientRequestTest : public UserAndReportCalls {};

TEST_F(ApiClientRequestTest, SendsTheStoredAddressPlusEndpointWithOneBearerHeader) {
  // The stored address ends in a slash and the endpoint is appended unchanged, so the server sees
  // the path //api/me with a doubled slash.
  auto slashed = addConnection("Slashed", server.address() + "/", kAccessToken, kRefreshToken);
  server.answer("GET", "//api/me", FakeAnswer::json(kUser));
  getUser();
  ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1; }));
  ASSERT_TRUE(users[0]);
  EXPECT_EQ(users[0]->username, "listener");

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "//api/me");
  // Exactly one Authorization header is sent, carrying the stored access token.
  EXPECT_EQ(received[0].headerCount("Authorization"), 1u);
  EXPECT_EQ(received[0].header("Authorization"), std::string("Bearer ") + kAccessToken);
}

TEST_F(ApiClientRequestTest, ValueHelpersDecodeAnyStatusAndFailOnBodiesThatDoNot) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool value;
  };
  // The body is decoded whatever the status, so a 404 with a user body still yields a user. Any
  // body that does not decode to a User yields nullopt, whether it is empty, HTML, another
  // document or a number out of range.
  const Case cases[] = {
      {"200 with a user", FakeAnswer::json(kUser), true},
      {"404 whose body decodes", FakeAnswer::json(kUser, 404), true},
      {"200 with an empty body", FakeAnswer::text(""), false},
      {"500 with an HTML page", FakeAnswer::text("<html>oops</html>", 500), false},
      {"200 with another document", FakeAnswer::json({{"id", 5}}), false},
      // Well-formed JSON whose number has no double: a failed answer like any other.
      {"200 with a number out of range", FakeAnswer::text(R"({"id": "u1", "username": "listener", "n": 1e999})"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users.clear();
    server.answerOnce("GET", "/api/me", c.answer);
    getUser();
    ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1; }));
    EXPECT_EQ(users[0].has_value(), c.value);
    // The failure line is logged exactly in the cases where no value came back.
    EXPECT_EQ(logged("api request to api/me failed"), !c.value);
  }
}

// Only a 2xx answer is a success: a caller that deletes uploaded sessions on true must not do
// so after a 500.
TEST_F(ApiClientRequestTest, BooleanHelpersAreTrueOnlyForA2xxAnswer) {
  // 200 and 204 count as success whatever the body; 3xx, 4xx and 5xx all give false.
  const std::pair<FakeAnswer, bool> cases[] = {
      {FakeAnswer::text("", 200), true},
      {FakeAnswer::json(Json::object(), 204), true},
      {FakeAnswer::text("<html>error</html>", 500), false},
      {FakeAnswer::json({{"error", "no"}}, 404), false},
      // A 3xx that is not followed did not take the request either.
      {FakeAnswer::text("", 304), false},
      {FakeAnswer::text("choose", 300), false},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer.status);
    reports.clear();
    server.answerOnce("POST", "/api/session/s1/sync", answer);
    postReport();
    ASSERT_TRUE(runMainLoopUntil([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports[0], expected);
  }
  // The last request shows that PlaybackReport{1, 2, 3} is sent as currentTime, duration and
  // timeListened numbers, with a JSON content type.
  const auto body = Json::parse(server.requests().back().body);
  EXPECT_EQ(body, (Json{{"currentTime", 1.0}, {"duration", 2.0}, {"timeListened", 3.0}}));
  EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
}

TEST_F(ApiClientRequestTest, WithoutACurrentConnectionAnswersAtOnceOnTheCallersThread) {
  // Clearing the active index leaves no current connection.
  Database::shared().setServerConnectionConfigActiveIndex(std::nullopt);
  getUser();
  postReport();
  bool patched = true;
  // The PATCH helper behaves the same way and answers false.
  ApiClient::patchResourceWithTokenRefresh("api/me/progress/li", {{"isFinished", true}},
                                           [&](bool ok) { patched = ok; });
  // Before the helpers returned, and without the main loop running.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_FALSE(users[0]);
  EXPECT_EQ(reports, std::vector<bool>{false});
  EXPECT_FALSE(patched);
  EXPECT_TRUE(logged("Server config not set"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiClientRequestTest, RequestsCompleteInEitherOrder) {
  // The gate holds back the user answer until the report's callback opens it, so the report must
  // finish first.
  auto gate = std::make_shared<Gate>();
  FakeAnswer late = FakeAnswer::json(kUser);
  late.gate = gate;
  server.answerOnce("GET", "/api/me", late);
  server.answer("POST", "/api/session/s1/sync", FakeAnswer::json(Json::object()));
  std::vector<std::string> order;
  ApiClient::getResourceWithTokenRefresh<User>("api/me", [&](std::optional<User>) { order.push_back("user"); });
  // Waiting until the server has received the GET makes sure it was sent before the POST.
  ASSERT_TRUE(server.waitForRequests(1, patience));
  ApiClient::postResourceWithTokenRefresh("api/session/s1/sync", PlaybackReport{}, [&](bool) {
    order.push_back("report");
    gate->open();
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return order.size() == 2; }));
  // Callbacks run as the answers arrive, not in the order the requests were made.
  EXPECT_EQ(order, (std::vector<std::string>{"report", "user"}));
}

TEST_F(ApiClientRequestTest, DroppedAndStalledRequestsEndInTheFailureResult) {
  // A one-second stall limit lets the stalled case end well within the patience window.
  useQuickStallLimit();
  for (auto failure : {FakeAnswer::Failure::Drop, FakeAnswer::Failure::Stall}) {
    SCOPED_TRACE(failure == FakeAnswer::Failure::Drop ? "dropped" : "stalled");
    users.clear();
    reports.clear();
    // Standing answers: the transfer library sends a request again once when a reused
    // connection closes without an answer.
    server.answer("GET", "/api/me", FakeAnswer::failing(failure));
    server.answer("POST", "/api/session/s1/sync", FakeAnswer::failing(failure));
    // Stdout is captured to find the transfer library's own message for each kind of failure.
    testing::internal::CaptureStdout();
    getUser();
    postReport();
    ASSERT_TRUE(runMainLoopUntil([&] { return users.size() == 1 && reports.size() == 1; }));
    const auto console = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(users[0]);
    EXPECT_FALSE(reports[0]);
    EXPECT_TRUE(logged("api request to api/session/s1/sync failed"));
    // A dropped connection prints "Server returned nothing" and a stalled one "no data moved".
    EXPECT_NE(console.find(failure == FakeAnswer::Failure::Drop ? "Server returned nothing" : "no data moved"),
              std::string::npos)
        << console;
  }
}

}  // namespace
}  // namespace ltv::test
