/*
 * Plug-in base: a call is routed by method name to its handler, and events go to the bridge the
 * plug-in belongs to, read atomically, so without a bridge events are dropped and no listeners are
 * reported.
 */
#include "platform/shell/Plugin.hpp"

#include <utility>

#include "platform/shell/Bridge.hpp"

namespace ltv::shell {

Plugin::Plugin(std::string identifier, std::string jsName)
    : identifier_(std::move(identifier)), jsName_(std::move(jsName)) {}

void Plugin::notifyListeners(const std::string& eventName, const Json& data) {
  if (Bridge* owner = bridge_.load()) owner->notifyListeners(*this, eventName, data);
}

bool Plugin::hasListeners(const std::string& eventName) const {
  const Bridge* owner = bridge_.load();
  return owner && owner->hasListeners(*this, eventName);
}

void Plugin::handle(PluginCall& call) {
  auto found = handlers_.find(call.methodName());
  if (found == handlers_.end()) {
    // For example, jsName "LtvLogger" and method "warn" without a handler gives "LtvLogger.warn()
    // is not implemented" with code UNIMPLEMENTED.
    call.unimplemented(jsName_ + "." + call.methodName() + "() is not implemented");
    return;
  }
  found->second(call);
}

void Plugin::addMethod(const std::string& name, Handler handler) {
  // Only a first addition appends, so the table keeps first-added order without duplicates.
  if (handlers_.find(name) == handlers_.end()) methods_.push_back(PluginMethod{.name = name});
  handlers_[name] = std::move(handler);
}

}  // namespace ltv::shell
