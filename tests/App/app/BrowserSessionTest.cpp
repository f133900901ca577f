// The program serving a real browser: the test page in headless Chromium connects to the bridge
// as the web application does.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "platform/foundation/Json.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HeadlessBrowser.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using ltv::Json;

TEST(BrowserSession, ThePageTalksToTheBridgeWithTheLaunchTokenOnly) {
  // Without Chromium the test fails rather than being skipped.
  ASSERT_TRUE(std::filesystem::exists(ltv::test::HeadlessBrowser::program))
      << "Chromium is needed for this test (scripts/deps.sh installs it)";
  ltv::test::TempDir dir;
  // Port 0 lets the system choose a free port; the app prints the bridge's URL on a "Bridge: "
  // line, read below.
  ltv::test::ChildProcess app({LTV_APP_PROGRAM, "--listen", "127.0.0.1:0", "--web-root", LTV_BROWSER_PAGES,
                               "--data-dir", (dir.path() / "data").string()});
  auto printed = app.readLine();
  ASSERT_TRUE(printed);
  const std::string prefix = "Bridge: ";
  ASSERT_TRUE(printed->starts_with(prefix)) << *printed;
  const std::string url = printed->substr(prefix.size());

  ltv::test::HeadlessBrowser browser(dir.path());
  // The page leaves its results in window.outcome as a JSON string, parsed here.
  Json outcome = Json::parse(browser.evaluateOnPage(url, "window.outcome").get<std::string>());

  EXPECT_EQ(outcome["listen"], (Json{{"id", "1"}, {"resolved", true}}));
  EXPECT_EQ(outcome["info"], (Json{{"id", "2"}, {"resolved", true}}));
  const Json& event = outcome["event"];
  EXPECT_EQ(event["event"], "onLog");
  EXPECT_EQ(event["plugin"], "LtvLogger");
  EXPECT_EQ(event["data"]["tag"], "browser");
  EXPECT_EQ(event["data"]["message"], "hello from the page");
  EXPECT_EQ(event["data"]["level"], "info");
  EXPECT_TRUE(event["data"]["timestamp"].is_number_integer());
  // The page's connection with a wrong token never opened and closed with 1006, the WebSocket code
  // for a connection dropped without a close frame.
  EXPECT_FALSE(outcome.contains("wrongTokenOpened")) << outcome.dump();
  EXPECT_EQ(outcome["wrongTokenClosed"], 1006) << outcome.dump();

  // SIGTERM must end the app with status 0, and its standard error must hold the line for the
  // refused upgrade.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  EXPECT_NE(app.standardError().find("refused a WebSocket upgrade without the launch token"), std::string::npos);
}

}  // namespace
