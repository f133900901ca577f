#pragma once

#include <stdexcept>
#include <string>

#include "platform/shell/Plugin.hpp"

namespace ltv::shell::test {

// A plug-in whose methods show each kind of answer; tests add more through addMethod.
class TestPlugin : public Plugin {
 public:
  explicit TestPlugin(std::string jsName = "Test") : Plugin(jsName + "Plugin", jsName) {
    addMethod("plain", [](PluginCall& call) { call.resolve(); });
    addMethod("echo", [](PluginCall& call) { call.resolve(call.options()); });
    addMethod("fail", [](PluginCall& call) {
      std::runtime_error cause("disk full");
      call.reject("Failed to log " + call.getString("message", ""), "101", &cause);
    });
    addMethod("failWithoutCode", [](PluginCall& call) { call.reject("nope"); });
    addMethod("unavailable", [](PluginCall& call) { call.unavailable(); });
    addMethod("twice", [](PluginCall& call) {
      call.resolve();
      call.reject("late", "100");
    });
    addMethod("ignore", [](PluginCall&) {});
    addMethod("throws", [](PluginCall&) { throw std::runtime_error("boom"); });
    addMethod("emit", [this](PluginCall& call) {
      notifyListeners(call.getString("eventName", "onLog"), call.getObject("data").value_or(Json::object()));
      call.resolve();
    });
  }

  using Plugin::addMethod;
};

// An "echo" call whose message nests `levels` deep in all, the call object and its options
// included: {"id":..,"options":{"a":{"a":...1...}}}.
inline std::string nestedEchoCall(const std::string& id, std::size_t levels) {
  std::string message = R"({"id":")" + id + R"(","plugin":"Test","method":"echo","options":)";
  message.reserve(message.size() + 6 * levels);
  for (std::size_t i = 1; i < levels - 1; ++i) message += R"({"a":)";
  message += "{}";
  message.append(levels - 1, '}');
  return message;
}

}  // namespace ltv::shell::test
