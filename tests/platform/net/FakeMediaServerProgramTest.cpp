// The fake media server as a program, the way end-to-end runs drive it.

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/net/HttpClient.hpp"
#include "tests/platform/net/ResultCollector.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

#include <fstream>

namespace ltv::net {
namespace {

class FakeMediaServerProgramTest : public ::testing::Test {
 protected:
  HttpClient client;
  dispatch::SerialQueue completions{"FakeMediaServerProgramTest"};

  HttpResponse call(HttpMethod method, const std::string& url, std::optional<Json> body = std::nullopt,
                    HttpHeaders headers = {}) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    if (body) request.setJsonBody(*body);
    test::ResultCollector<HttpResult> done;
    client.send(request, completions, [&](HttpResult r) { done.add(std::move(r)); });
    auto all = done.waitFor(1);
    if (all.empty() || !all[0].response) throw std::runtime_error("no answer from the program");
    return *all[0].response;
  }
};

TEST_F(FakeMediaServerProgramTest, FollowsItsScriptsAndListsWhatItReceived) {
  test::TempDir dir;
  std::ofstream(dir / "script.json") << R"({"accessTokens": ["tok"], "refreshToken": "r0",
      "answers": [{"method": "GET", "path": "/api/me", "body": {"id": "u1"}}]})";
  test::ChildProcess program({LTV_FAKE_MEDIA_SERVER, "--script", (dir / "script.json").string()});
  auto address = program.readLine();
  ASSERT_TRUE(address);
  ASSERT_TRUE(address->starts_with("http://127.0.0.1:")) << *address;

  EXPECT_EQ(call(HttpMethod::Get, *address + "/api/me", {}, {{"Authorization", "Bearer tok"}}).body, R"({"id":"u1"})");
  EXPECT_EQ(call(HttpMethod::Get, *address + "/api/me").status, 401);

  // A later script over the control route: a refresh answer that rotates the refresh token.
  call(HttpMethod::Post, *address + "/_fake/script",
       Json{{"answers", {{{"method", "POST"}, {"path", "/api/session/local"}, {"status", 500}, {"body", "oops"}}}}});
  auto refreshed =
      Json::parse(call(HttpMethod::Post, *address + "/auth/refresh", {}, {{"x-refresh-token", "r0"}}).body);
  const auto newToken = refreshed.at("user").at("accessToken").get<std::string>();
  EXPECT_NE(refreshed.at("user").at("refreshToken"), "r0");
  EXPECT_EQ(call(HttpMethod::Post, *address + "/auth/refresh", {}, {{"x-refresh-token", "r0"}}).status, 401);
  auto failed = call(HttpMethod::Post, *address + "/api/session/local", Json::object(),
                     {{"Authorization", "Bearer " + newToken}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "oops");

  auto received = Json::parse(call(HttpMethod::Get, *address + "/_fake/requests").body);
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[0]["target"], "/api/me");
  EXPECT_EQ(received[4]["method"], "POST");
  EXPECT_EQ(received[4]["body"], "{}");

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(FakeMediaServerProgramTest, EndsAtTheEndOfItsInput) {
  test::ChildProcess program({LTV_FAKE_MEDIA_SERVER});
  ASSERT_TRUE(program.readLine());
  program.closeInput();
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace ltv::net
