#pragma once

// Base of every plug-in: identifier, JS name and method table, the listener notifications, and
// the load hook that runs once the bridge has registered the plug-in.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/shell/PluginCall.hpp"

namespace ltv::shell {

class Bridge;

struct PluginMethod {
  std::string name;
  std::string returnType = "promise";
};

class Plugin {
 public:
  using Handler = std::function<void(PluginCall&)>;

  Plugin(std::string identifier, std::string jsName);
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& identifier() const { return identifier_; }
  const std::string& jsName() const { return jsName_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  void setJsName(std::string jsName) { jsName_ = std::move(jsName); }
  const std::vector<PluginMethod>& pluginMethods() const { return methods_; }

  // Called by the bridge once the plug-in is registered.
  virtual void load() {}
  // Called by the bridge when a client starts listening for the event, before the call is
  // answered: what only listeners can see may start then.
  virtual void didAddListener(const std::string& /*eventName*/) {}

  // Sends the event to the clients that listen for it on this plug-in; nothing happens while
  // the plug-in belongs to no bridge.
  void notifyListeners(const std::string& eventName, const Json& data);
  // Whether a client listens for the event now, so that a sender can skip building it.
  bool hasListeners(const std::string& eventName) const;

  // The bridge's entry: runs the method of the table, or answers "UNIMPLEMENTED".
  void handle(PluginCall& call);

  Bridge* bridge() const { return bridge_.load(); }

 protected:
  // Adding a name again replaces its handler and keeps its place in the table.
  void addMethod(const std::string& name, Handler handler);

 private:
  friend class Bridge;
  std::string identifier_;
  std::string jsName_;
  std::vector<PluginMethod> methods_;
  std::map<std::string, Handler> handlers_;
  // Events may be sent from any thread, so the bridge's arrival and departure must be seen there.
  std::atomic<Bridge*> bridge_ = nullptr;
};

}  // namespace ltv::shell
