#include "platform/shell/PluginCall.hpp"

#include <utility>

namespace ltv::shell {

PluginCall::PluginCall(std::string callbackId, std::string methodName, Json options, Responder respond)
    : callbackId_(std::move(callbackId)),
      methodName_(std::move(methodName)),
      options_(std::make_shared<const Json>(options.is_null() ? Json::object() : std::move(options))),
      respond_(std::move(respond)),
      answered_(std::make_shared<std::atomic<bool>>(false)) {}

const Json* PluginCall::value(const std::string& key) const {
  if (!options_->is_object()) return nullptr;
  auto found = options_->find(key);
  return found == options_->end() ? nullptr : &*found;
}

std::optional<std::string> PluginCall::getString(const std::string& key) const {
  const Json* v = value(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> PluginCall::getBool(const std::string& key) const {
  const Json* v = value(key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<float> PluginCall::getFloat(const std::string& key) const {
  const Json* v = value(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<float>();
}

std::optional<double> PluginCall::getDouble(const std::string& key) const {
  const Json* v = value(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<Json> PluginCall::getObject(const std::string& key) const {
  const Json* v = value(key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return *v;
}

std::optional<Json> PluginCall::getArray(const std::string& key) const {
  const Json* v = value(key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  return *v;
}

std::string PluginCall::getString(const std::string& key, const std::string& fallback) const {
  return getString(key).value_or(fallback);
}

bool PluginCall::getBool(const std::string& key, bool fallback) const {
  return getBool(key).value_or(fallback);
}

void PluginCall::resolve() {
  answer(CallAnswer{.resolved = true});
}

void PluginCall::resolve(Json dictionary) {
  answer(CallAnswer{.resolved = true, .data = dictionary.is_null() ? Json::object() : std::move(dictionary)});
}

void PluginCall::reject(const std::string& message, std::optional<std::string> code,
                        const std::exception* error) {
  CallAnswer rejection{.resolved = false, .message = message, .code = std::move(code)};
  if (error != nullptr) rejection.errorDescription = error->what();
  answer(std::move(rejection));
}

void PluginCall::unavailable(const std::string& message) {
  reject(message, "UNAVAILABLE");
}

void PluginCall::unimplemented(const std::string& message) {
  reject(message, "UNIMPLEMENTED");
}

bool PluginCall::isAnswered() const {
  return answered_->load();
}

void PluginCall::answer(CallAnswer answer) {
  if (answered_->exchange(true)) return;
  if (respond_) respond_(answer);
}

}  // namespace ltv::shell
