/*
 * Sorts a sink into a kind of output by its bus, form factor and active port. It also keeps a
 * record of the sinks and of this process's streams to decide when a change takes an output away
 * from the player. sinkSeen compares a sink's earlier active port with its new one. streamSeen
 * answers the sink a stream left. sinkGone answers the lost sink's description at most once per
 * index, taking it from removedSinks_ first, because sinkRemoved moves entries there. The state is
 * plain maps with no lock.
 */
#include "platform/media/session/RouteFollower.hpp"

#include <algorithm>
#include <cctype>

#include <pulse/def.h>

namespace ltv::media {

namespace {

// Lowercases a copy, so part must be given in lowercase: "HDMI-Output" matches "hdmi".
bool contains(std::string text, const char* part) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text.find(part) != std::string::npos;
}

}  // namespace

AudioPortDescription outputPortOf(const SinkDescription& sink) {
  // The human description is preferred; the server's name is used only when that is empty.
  const std::string name = sink.description.empty() ? sink.name : sink.description;
  // A wireless device is never counted as wired headphones, whatever it calls itself.
  if (sink.bus == "bluetooth" || sink.activePortType == PA_DEVICE_PORT_TYPE_BLUETOOTH)
    return {AudioPortType::bluetoothA2DP, name};
  // The checks run in order, so the first one that matches wins. A port named
  // "analog-output-headphones" of unknown type is headphones, and the speaker check never sees it.
  if (sink.formFactor == "headphone" || sink.formFactor == "headset" ||
      sink.activePortType == PA_DEVICE_PORT_TYPE_HEADPHONES || sink.activePortType == PA_DEVICE_PORT_TYPE_HEADSET ||
      contains(sink.activePort, "headphone"))
    return {AudioPortType::headphones, name};
  // A "tv" form factor counts as HDMI even without an HDMI port.
  if (sink.activePortType == PA_DEVICE_PORT_TYPE_HDMI || sink.formFactor == "tv" || contains(sink.activePort, "hdmi"))
    return {AudioPortType::hdmi, name};
  if (sink.formFactor == "speaker" || sink.formFactor == "internal" ||
      sink.activePortType == PA_DEVICE_PORT_TYPE_SPEAKER || contains(sink.activePort, "speaker"))
    return {AudioPortType::builtInSpeaker, name};
  // Anything unmatched, including a sink with every field empty, is line out.
  return {AudioPortType::lineOut, name};
}

std::optional<SinkDescription> RouteFollower::sinkSeen(std::uint32_t index, SinkDescription now,
                                                       const std::vector<std::string>& unavailablePorts) {
  std::optional<SinkDescription> lost;
  auto before = sinks_.find(index);
  // An output counts as lost only when all of these hold: a record exists, its port was not empty,
  // the port changed, the old port is now listed unavailable, and a stream plays on the sink. For
  // example, sink 3 moves from headphones to speaker while headphones is unavailable and a stream
  // is on 3: the old record is answered. A switch made by the user, with the old port still
  // available, answers nothing.
  if (before != sinks_.end() && !before->second.activePort.empty() && before->second.activePort != now.activePort &&
      std::find(unavailablePorts.begin(), unavailablePorts.end(), before->second.activePort) !=
          unavailablePorts.end() &&
      playsOn(index))
    lost = before->second;
  // Stored whether or not an output was lost, so the next change is compared with this one.
  sinks_[index] = std::move(now);
  return lost;
}

void RouteFollower::sinkRemoved(std::uint32_t index) {
  if (auto found = sinks_.find(index); found != sinks_.end()) {
    // Kept so that a later sinkGone can still describe the sink. A later removal of the same index
    // overwrites it.
    removedSinks_[index] = found->second;
    sinks_.erase(found);
  }
}

std::optional<std::uint32_t> RouteFollower::streamSeen(std::uint32_t stream, std::uint32_t sink) {
  // A first sighting stores the sink and answers nothing, and so does the same sink again. A new
  // sink is stored and the old one is answered.
  auto [entry, added] = streams_.try_emplace(stream, sink);
  if (added || entry->second == sink) return std::nullopt;
  return std::exchange(entry->second, sink);
}

void RouteFollower::streamRemoved(std::uint32_t stream) { streams_.erase(stream); }

std::optional<SinkDescription> RouteFollower::sinkGone(std::uint32_t index) {
  // Because reported_ is checked first, a second stream that left the same sink gets nothing. The
  // index is marked even when no description is found.
  if (!reported_.insert(index).second) return std::nullopt;
  if (auto found = removedSinks_.find(index); found != removedSinks_.end()) return found->second;
  if (auto known = sinks_.find(index); known != sinks_.end()) return known->second;
  return std::nullopt;
}

bool RouteFollower::playsOn(std::uint32_t sink) const {
  // Scans every stream, since the map is keyed by stream, not by sink.
  return std::any_of(streams_.begin(), streams_.end(), [&](const auto& stream) { return stream.second == sink; });
}

}  // namespace ltv::media
