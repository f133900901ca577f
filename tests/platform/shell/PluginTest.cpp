#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/shell/WeakSelf.hpp"
#include "tests/platform/shell/TestPlugin.hpp"

namespace ltv::shell {
namespace {

TEST(PluginTest, MethodTableKeepsTheOrderOfAddition) {
  test::TestPlugin plugin;
  plugin.addMethod("echo", [](PluginCall& call) { call.resolve(Json{{"replaced", true}}); });
  std::vector<std::string> names;
  for (const auto& method : plugin.pluginMethods()) {
    names.push_back(method.name);
    EXPECT_EQ(method.returnType, "promise");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "echo", "fail", "failWithoutCode", "unavailable", "twice",
                                             "ignore", "throws", "emit"}));

  std::optional<CallAnswer> answer;
  PluginCall call("1", "echo", Json::object(), [&](const CallAnswer& a) { answer = a; });
  plugin.handle(call);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, (Json{{"replaced", true}}));
}

TEST(PluginTest, UnknownMethodIsUnimplementedAndEventsWithoutBridgeGoNowhere) {
  test::TestPlugin plugin;
  std::optional<CallAnswer> answer;
  PluginCall call("1", "nope", Json::object(), [&](const CallAnswer& a) { answer = a; });
  plugin.handle(call);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->code, "UNIMPLEMENTED");

  EXPECT_EQ(plugin.bridge(), nullptr);
  plugin.notifyListeners("onLog", Json::object());
}

// The lifeline's end waits for a use under way on another thread; no use starts after it, nor after
// the lifeline is gone.
TEST(WeakSelfTest, TheEndWaitsForAUseUnderWayAndNoUseFollowsIt) {
  int owner = 0;
  auto life = std::make_unique<WeakSelf<int>>(&owner);
  const auto ref = life->ref();
  std::latch entered(1);
  std::atomic<bool> useEnded = false;
  std::thread user([&] {
    ref.with([&](int& o) {
      entered.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the end comes meanwhile
      ++o;
      useEnded = true;
    });
  });
  entered.wait();
  life->end();
  EXPECT_TRUE(useEnded);
  user.join();

  ref.with([](int& o) { ++o; });
  life.reset();
  ref.with([](int& o) { ++o; });
  EXPECT_EQ(owner, 1);
}

// A server answer can arrive inside the work that asked for it: a use inside a use, on one thread.
TEST(WeakSelfTest, AUseMayComeInsideAnotherOnTheSameThread) {
  int owner = 0;
  WeakSelf<int> life(&owner);
  const auto ref = life.ref();
  ref.with([&](int& outer) {
    ++outer;
    ref.with([](int& inner) { ++inner; });
  });
  EXPECT_EQ(owner, 2);
}

}  // namespace
}  // namespace ltv::shell
