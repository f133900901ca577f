/*
 * Checks that the process-wide AppDelegateProxy forwards openURL and continueUserActivity to the
 * installed handlers and returns their answers. With no handler installed, both calls return
 * false.
 */
#include <gtest/gtest.h>

#include "platform/shell/AppDelegateProxy.hpp"

namespace ltv::shell {
namespace {

TEST(AppDelegateProxyTest, AnswersWhatTheHandlersAnswerAndFalseWithout) {
  AppDelegateProxy& proxy = AppDelegateProxy::shared();
  EXPECT_EQ(&proxy, &AppDelegateProxy::shared());
  EXPECT_FALSE(proxy.openURL("app://x", Json::object()));
  EXPECT_FALSE(proxy.continueUserActivity(UserActivity{}, [](const std::vector<std::string>*) {}));

  std::string opened;
  proxy.setUrlHandler([&](const std::string& url, const Json& options) {
    opened = url + options.dump();
    return url == "app://yes";
  });
  EXPECT_TRUE(proxy.openURL("app://yes", Json{{"k", 1}}));
  EXPECT_EQ(opened, R"(app://yes{"k":1})");
  EXPECT_FALSE(proxy.openURL("app://no", Json::object()));

  std::vector<std::string> restored = {"kept"};
  std::vector<std::string> seen;
  proxy.setActivityHandler([&](const UserActivity& activity, const AppDelegateProxy::RestorationHandler& done) {
    // The restoration callback gets a pointer to the handler's own vector, which is how seen comes
    // to equal restored.
    done(&restored);
    return activity.activityType == "browsing";
  });
  EXPECT_TRUE(proxy.continueUserActivity(UserActivity{.activityType = "browsing"},
                                         [&](const std::vector<std::string>* objects) { seen = *objects; }));
  EXPECT_EQ(seen, restored);

  // The proxy outlives this test, so the handlers are cleared before the locals they capture by
  // reference go away.
  proxy.setUrlHandler(nullptr);
  proxy.setActivityHandler(nullptr);
}

}  // namespace
}  // namespace ltv::shell
