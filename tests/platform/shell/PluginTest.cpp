#include <gtest/gtest.h>

#include <vector>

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
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "echo", "fail", "failWithoutCode", "unavailable",
                                             "twice", "ignore", "throws", "emit"}));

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

}  // namespace
}  // namespace ltv::shell
