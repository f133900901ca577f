/*
 * Tests the app delegate and the view controller: launching sets the store's configuration without
 * making its file, a later background hand-off replaces the earlier handler, the window is made
 * once at the main screen's size, opened URLs answer what AppDelegateProxy's handler answers, and
 * plugins are registered on the bridge once.
 */
#include <gtest/gtest.h>

#include "App/App/AppDelegate.hpp"
#include "App/App/MyViewController.hpp"
#include "platform/shell/AppDelegateProxy.hpp"
#include "platform/shell/Bridge.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace {

TEST(AppDelegate, LaunchSetsTheStoreConfigurationWithoutOpeningIt) {
  ltv::test::AppEnvironment env;
  AppDelegate delegate;
  EXPECT_TRUE(delegate.didFinishLaunchingWithOptions(ltv::Json::object()));
  auto config = ltv::store::Configuration::defaultConfiguration();
  EXPECT_EQ(config.schemaVersion, 20u);
  EXPECT_EQ(config.fileURL.parent_path(), env.dataDirectory());
  EXPECT_TRUE(config.migrationBlock);
  // Launch only sets the default configuration; nothing has opened the store, so its file does not
  // exist yet.
  EXPECT_FALSE(std::filesystem::exists(config.fileURL));
}

TEST(AppDelegate, ALaterBackgroundHandOffReplacesTheEarlierHandler) {
  AppDelegate delegate;
  int first = 0, second = 0;
  delegate.handleEventsForBackgroundURLSession("s", [&] { ++first; });
  delegate.handleEventsForBackgroundURLSession("s", [&] { ++second; });
  // Calls the handler the delegate kept, which must be the second one.
  delegate.backgroundCompletionHandler()();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(AppDelegate, TheWindowIsMadeOnceWithTheMainScreensSize) {
  AppDelegate delegate;
  UIWindow& window = delegate.window();
  EXPECT_EQ(window.width, AppDelegate::kMainScreenWidth);
  EXPECT_EQ(window.height, AppDelegate::kMainScreenHeight);
  // The same address on a second call shows the window is kept, not made again.
  EXPECT_EQ(&delegate.window(), &window);
}

TEST(AppDelegate, OpenedUrlsAnswerWhatTheProxyAnswers) {
  AppDelegate delegate;
  auto& proxy = ltv::shell::AppDelegateProxy::shared();
  // Both answers are tried, so a delegate that always answers one value fails.
  for (bool answer : {true, false}) {
    std::string seen;
    proxy.setUrlHandler([&](const std::string& url, const ltv::Json&) {
      seen = url;
      return answer;
    });
    EXPECT_EQ(delegate.openURL("ltv://open", ltv::Json::object()), answer);
    EXPECT_EQ(seen, "ltv://open");
  }
  // With the proxy's handler cleared, openURL answers false.
  proxy.setUrlHandler(nullptr);
  EXPECT_FALSE(delegate.openURL("ltv://open", ltv::Json::object()));
}

TEST(MyViewController, RegistersEachPluginOnceAndSkipsWhileThereIsNoBridge) {
  ltv::test::AppEnvironment env;
  ltv::shell::Bridge bridge;
  MyViewController(([&] { return &bridge; })).bridgeDidLoad();
  std::vector<std::string> names;
  for (auto* p : bridge.plugins()) names.push_back(p->jsName());
  EXPECT_EQ(names,
            (std::vector<std::string>{"LtvDatabase", "LtvAudioPlayer", "LtvDownloader", "LtvFileSystem", "LtvLogger"}));

  // A factory giving no bridge makes bridgeDidLoad register nothing and return.
  MyViewController([] { return static_cast<ltv::shell::Bridge*>(nullptr); }).bridgeDidLoad();  // no crash
}

}  // namespace
