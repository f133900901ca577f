// The database plug-in's load hook: the server client's token events reach the web application
// through it, and only while the plug-in lives.

#include <gtest/gtest.h>

#include "App/App/plugins/LtvDatabase.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "platform/shell/Bridge.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/FakeClient.hpp"

namespace ltv::test {
namespace {

// Sends addListener the way the web application does, as a JSON message naming the plug-in and
// method. The answer with the same id must be resolved; a failed ASSERT only returns from this
// helper.
void listen(shell::Bridge& bridge, const std::shared_ptr<FakeClient>& client, const std::string& id,
            const std::string& eventName) {
  bridge.receive(
      client,
      Json{{"id", id}, {"plugin", "LtvDatabase"}, {"method", "addListener"}, {"options", {{"eventName", eventName}}}}
          .dump());
  ASSERT_EQ(client->answer(id)["resolved"], true);
}

TEST(DatabasePluginTokenEvents, ReachTheListenersWhileThePluginLives) {
  AppEnvironment env;
  auto client = std::make_shared<FakeClient>();
  {
    shell::Bridge bridge;
    bridge.registerPluginInstance(std::make_unique<LtvDatabase>());
    bridge.connect(client);
    listen(bridge, client, "1", "onTokenRefresh");

    ApiClient::tokenRefreshListener()("onTokenRefreshFailure", {{"error", "Token refresh failed"}});  // not listened to
    ApiClient::tokenRefreshListener()("onTokenRefresh", {{"accessToken", "new-access"}});
    // Two messages are expected: the listener's answer and the one event that had a listener. The
    // failure event fired first produced none, so index 1 is the refresh event.
    ASSERT_EQ(client->waitFor(2).size(), 2u);
    EXPECT_EQ(
        Json::parse(client->messages()[1]),
        (Json{{"event", "onTokenRefresh"}, {"plugin", "LtvDatabase"}, {"data", {{"accessToken", "new-access"}}}}));
    bridge.disconnect(client);
  }
  // The bridge released the plug-in; the hook it left behind does nothing now.
  ASSERT_TRUE(ApiClient::tokenRefreshListener());
  // Fired after the bridge, and the plug-in with it, is gone. The count stays at the two messages
  // received inside the scope.
  ApiClient::tokenRefreshListener()("onTokenRefresh", {{"accessToken", "later"}});
  EXPECT_EQ(client->messages().size(), 2u);
}

// A plug-in on a second bridge takes over the hook and is destroyed right away. The first
// plug-in's listener then receives nothing, so only its addListener answer is counted.
TEST(DatabasePluginTokenEvents, TheLastPluginLoadedHoldsTheHook) {
  AppEnvironment env;
  auto client = std::make_shared<FakeClient>();
  shell::Bridge first;
  first.registerPluginInstance(std::make_unique<LtvDatabase>());
  first.connect(client);
  listen(first, client, "1", "onTokenRefreshFailure");
  {
    shell::Bridge second;
    second.registerPluginInstance(std::make_unique<LtvDatabase>());
  }
  ApiClient::tokenRefreshListener()("onTokenRefreshFailure", {{"error", "Token refresh failed"}});
  EXPECT_EQ(client->messages().size(), 1u) << "the first plug-in's hook was replaced";
  first.disconnect(client);
}

}  // namespace
}  // namespace ltv::test
