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

}  // namespace ltv::shell::test
