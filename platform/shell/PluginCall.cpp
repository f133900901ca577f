/*
 * Holds one call: its options stored once in a shared const Json, its responder and a shared
 * atomic flag. Getters read through value() and accept only their JSON type. Every answer funnels
 * into answer(), where the flag lets only the first answer of any copy, on any thread, reach the
 * responder.
 */
#include "platform/shell/PluginCall.hpp"

#include <cmath>
#include <utility>

namespace ltv::shell {

// Null options become an empty object; any other value is kept as it is.
PluginCall::PluginCall(std::string callbackId, std::string methodName, Json options, Responder respond)
    : callbackId_(std::move(callbackId)),
      methodName_(std::move(methodName)),
      options_(std::make_shared<const Json>(options.is_null() ? Json::object() : std::move(options))),
      respond_(std::move(respond)),
      answered_(std::make_shared<std::atomic<bool>>(false)) {}

const Json* PluginCall::value(const std::string& key) const {
  // Options other than null are not replaced, so an array here yields none for every key.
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

std::optional<std::int64_t> PluginCall::getInt(const std::string& key) const {
  const Json* v = value(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) {
    // An unsigned value such as 2^63 would not fit in int64_t, so it is none.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<std::int64_t>();
  }
  // The web application's numbers are doubles: 30.0 is the whole number 30.
  const double d = v->get<double>();
  // -2^63 fits and 2^63 does not; the negated test also rejects NaN. 30.0 gives 30, 30.5 and 1e19
  // give none.
  if (!(d >= -0x1p63 && d < 0x1p63) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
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
  // The fallback also covers a key of another type: "count":3 read as a string gives the fallback.
  return getString(key).value_or(fallback);
}

bool PluginCall::getBool(const std::string& key, bool fallback) const { return getBool(key).value_or(fallback); }

// No data is set, so the answer carries no "data" member.
void PluginCall::resolve() { answer(CallAnswer{.resolved = true}); }

void PluginCall::resolve(Json dictionary) {
  // A null dictionary still sends "data":{}.
  answer(CallAnswer{.resolved = true, .data = dictionary.is_null() ? Json::object() : std::move(dictionary)});
}

void PluginCall::resolveSerialised(std::string dictionaryText) {
  answer(CallAnswer{.resolved = true, .serialisedData = std::move(dictionaryText)});
}

void PluginCall::reject(const std::string& message, std::optional<std::string> code, const std::exception* error) {
  CallAnswer rejection{.resolved = false, .message = message, .code = std::move(code)};
  // Only the description goes into errorDescription; the message stays the caller's.
  if (error != nullptr) rejection.errorDescription = error->what();
  answer(std::move(rejection));
}

void PluginCall::unavailable(const std::string& message) { reject(message, "UNAVAILABLE"); }

void PluginCall::unimplemented(const std::string& message) { reject(message, "UNIMPLEMENTED"); }

bool PluginCall::isAnswered() const { return answered_->load(); }

void PluginCall::answer(CallAnswer answer) {
  // exchange hands back the old value: the first answer sees false and goes out, later ones see
  // true and stop. The flag is set even without a responder, so such a call still counts as
  // answered.
  if (answered_->exchange(true)) return;
  if (respond_) respond_(std::move(answer));
}

}  // namespace ltv::shell
