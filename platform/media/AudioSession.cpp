/*
 * Converts audio routes to and from notification JSON. It keeps the category, mode and active flag
 * under one mutex, and the setters only record values. Interruption and route-change notifications
 * go out on the default centre, with the enums as unsigned integers. Call changes reach observers
 * through the call observer list.
 */
#include "platform/media/AudioSession.hpp"

#include "platform/dispatch/NotificationCenter.hpp"

namespace ltv::media {

namespace {

Json portsToJson(const std::vector<AudioPortDescription>& ports) {
  Json list = Json::array();
  for (const auto& port : ports) list.push_back({{"portType", port.portType}, {"portName", port.portName}});
  return list;
}

// Answers an empty list when the key is absent. It answers none when the value is not an array or
// when any entry lacks a string portType. A missing or non-string portName becomes empty text.
std::optional<std::vector<AudioPortDescription>> portsFromJson(const Json& json, const char* key) {
  std::vector<AudioPortDescription> ports;
  if (!json.contains(key)) return ports;
  const Json& list = json[key];
  if (!list.is_array()) return std::nullopt;
  for (const Json& port : list) {
    if (!port.is_object() || !port.contains("portType") || !port["portType"].is_string()) return std::nullopt;
    std::string name =
        port.contains("portName") && port["portName"].is_string() ? port["portName"].get<std::string>() : "";
    ports.push_back({port["portType"].get<std::string>(), std::move(name)});
  }
  return ports;
}

}  // namespace

Json AudioRouteDescription::toJson() const {
  return {{"inputs", portsToJson(inputs)}, {"outputs", portsToJson(outputs)}};
}

// Parses both lists before checking them, so one malformed list fails the whole route. An empty
// object yields a route with no ports.
std::optional<AudioRouteDescription> AudioRouteDescription::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto inputs = portsFromJson(json, "inputs");
  auto outputs = portsFromJson(json, "outputs");
  if (!inputs || !outputs) return std::nullopt;
  return AudioRouteDescription{std::move(*inputs), std::move(*outputs)};
}

// Only stores the values under the lock. Nothing here can fail, so it answers true.
bool AudioSession::setCategory(AudioSessionCategory category, AudioSessionMode mode) {
  std::lock_guard lock(mutex_);
  category_ = category;
  mode_ = mode;
  return true;
}

bool AudioSession::setActive(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
  return true;
}

AudioSessionCategory AudioSession::category() const {
  std::lock_guard lock(mutex_);
  return category_;
}

AudioSessionMode AudioSession::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

bool AudioSession::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

// Returns a fixed route, whatever the session was set to: no inputs and the built-in speaker as
// the only output.
AudioRouteDescription AudioSession::currentRoute() const {
  return {{}, {{AudioPortType::builtInSpeaker, "Default output"}}};
}

void AudioSession::postInterruption(InterruptionType type, std::optional<std::uint64_t> options,
                                    std::optional<InterruptionReason> reason) const {
  // The type is always in the user info. Options and reason are added only when given, so
  // receivers must treat them as optional.
  Json userInfo{{interruptionTypeKey, std::uint64_t(type)}};
  if (options) userInfo[interruptionOptionKey] = *options;
  if (reason) userInfo[interruptionReasonKey] = std::uint64_t(*reason);
  dispatch::NotificationCenter::defaultCenter().post(interruptionNotification, userInfo);
}

void AudioSession::postRouteChange(RouteChangeReason reason, const AudioRouteDescription& previousRoute) const {
  dispatch::NotificationCenter::defaultCenter().post(
      routeChangeNotification,
      Json{{routeChangeReasonKey, std::uint64_t(reason)}, {routeChangePreviousRouteKey, previousRoute.toJson()}});
}

void AudioSession::callChanged(bool ongoing) const { callObservers_.notify(ongoing); }

Observation AudioSession::observeCalls(std::function<void(bool ongoing)> observer) {
  return callObservers_.add(std::move(observer));
}

}  // namespace ltv::media
