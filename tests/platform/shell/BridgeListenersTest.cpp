/*
 * Checks that a plug-in event reaches only clients that added a listener for that plug-in and that
 * event name. It also checks that removeListener, removeAllListeners and disconnect stop the
 * event. The fixture registers the plug-ins "Test" and "Other" and connects two fake clients.
 * call() sends a listener call and drains it, and events() returns only the event messages a
 * client got since it last looked.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/shell/Bridge.hpp"
#include "tests/platform/shell/TestPlugin.hpp"
#include "tests/support/FakeClient.hpp"

namespace ltv::shell {
namespace {

// This is the exact text emit() should produce: the event name, the sending plug-in's jsName and
// the data.
constexpr const char* onLogEvent = R"({"event":"onLog","plugin":"Test","data":{"n":1}})";

class BridgeListenersTest : public testing::Test {
 protected:
  BridgeListenersTest() {
    auto owned = std::make_unique<test::TestPlugin>();
    // The raw pointer is taken before the unique_ptr is moved into the bridge, because owned is
    // empty afterwards.
    plugin = owned.get();
    bridge.registerPluginInstance(std::move(owned));
    bridge.registerPluginInstance(std::make_unique<test::TestPlugin>("Other"));
    bridge.connect(listening);
    bridge.connect(quiet);
  }

  void call(const std::shared_ptr<ltv::test::FakeClient>& client, const std::string& pluginName,
            const std::string& method, const std::string& eventName = "onLog") {
    // Every call uses the id "x", and eventName defaults to onLog, the event emit() sends.
    bridge.receive(client, R"({"id":"x","plugin":")" + pluginName + R"(","method":")" + method +
                               R"(","options":{"eventName":")" + eventName + R"("}})");
    // Draining makes the listener change take effect before the test emits or checks anything.
    bridge.drain();
  }

  // What the client got since it last looked, answers left out.
  std::vector<std::string> events(const std::shared_ptr<ltv::test::FakeClient>& client) {
    std::vector<std::string> all = client->messages();
    std::vector<std::string> fresh;
    // On a client's first look, the map's operator[] starts its offset at 0.
    for (std::size_t i = seen[client.get()]; i < all.size(); ++i) {
      // Answers carry "id" and "resolved" but no "event" key, so this filter keeps only events.
      // The quoted key "eventName" does not match, because the next character after event is N,
      // not a quote.
      if (all[i].find(R"("event")") != std::string::npos) fresh.push_back(all[i]);
    }
    seen[client.get()] = all.size();
    return fresh;
  }

  void emit() { plugin->notifyListeners("onLog", Json{{"n", 1}}); }

  Bridge bridge;
  test::TestPlugin* plugin = nullptr;
  std::shared_ptr<ltv::test::FakeClient> listening = std::make_shared<ltv::test::FakeClient>();
  std::shared_ptr<ltv::test::FakeClient> quiet = std::make_shared<ltv::test::FakeClient>();
  // For each client, the number of messages already handed out by events().
  std::map<const ltv::test::FakeClient*, std::size_t> seen;
};

TEST_F(BridgeListenersTest, EventReachesOnlyTheClientListeningOnThatPlugin) {
  call(listening, "Test", "addListener");
  call(quiet, "Other", "addListener");
  // quiet listens on Test only for onOther and on Other only for onLog, so an onLog from Test must
  // skip it.
  call(quiet, "Test", "addListener", "onOther");
  EXPECT_EQ(listening->messages().front(), R"({"id":"x","resolved":true})");

  emit();
  EXPECT_EQ(events(listening), std::vector<std::string>{onLogEvent});
  EXPECT_TRUE(events(quiet).empty());

  // An event a plug-in sends while handling another client's call goes by the same rule.
  bridge.receive(quiet, R"({"id":"e","plugin":"Test","method":"emit","options":{"data":{"n":1}}})");
  bridge.drain();
  EXPECT_EQ(events(listening), std::vector<std::string>{onLogEvent});
  EXPECT_TRUE(events(quiet).empty());
}

TEST_F(BridgeListenersTest, RemovingListenersStopsTheEvents) {
  call(listening, "Test", "addListener");
  // This removes the onLog listener added just above, so the client has no listener left on Test.
  call(listening, "Test", "removeListener");
  emit();
  EXPECT_TRUE(events(listening).empty());

  call(listening, "Test", "addListener");
  call(listening, "Test", "addListener", "onOther");
  call(listening, "Other", "addListener");
  // This clears both of listening's Test listeners but leaves the one on Other, so only Other's
  // event with n=2 gets through.
  call(listening, "Test", "removeAllListeners");
  emit();
  plugin->notifyListeners("onOther", Json::object());
  bridge.plugin("Other")->notifyListeners("onLog", Json{{"n", 2}});
  EXPECT_EQ(events(listening), std::vector<std::string>{R"({"event":"onLog","plugin":"Other","data":{"n":2}})"});
}

TEST_F(BridgeListenersTest, DisconnectDropsTheClientsListeners) {
  call(listening, "Test", "addListener");
  call(quiet, "Test", "addListener");
  EXPECT_EQ(bridge.clientCount(), 2u);
  // Disconnecting removes the client and its listeners, so emit() below reaches only quiet.
  bridge.disconnect(listening);
  EXPECT_EQ(bridge.clientCount(), 1u);
  emit();
  EXPECT_TRUE(events(listening).empty());
  EXPECT_EQ(events(quiet), std::vector<std::string>{onLogEvent});
}

}  // namespace
}  // namespace ltv::shell
