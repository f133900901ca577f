#pragma once

// What the route monitor knows of the sound server's sinks and of this process's streams, and
// which output a change takes from the player: a sink that one of the streams plays on going
// away (its streams are moved to another one), or that sink's active port becoming unavailable
// (headphones pulled out of a jack that shares the sink with the speakers). Fed on one thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/media/AudioSession.hpp"

namespace ltv::media {

// The kind of output a sink and its active port are, by the sound server's own description.
struct SinkDescription {
  std::string name;
  std::string description;
  std::string formFactor;  // device.form_factor
  std::string bus;         // device.bus
  std::string activePort;  // name
  int activePortType = 0;  // the server's port type (0: unknown)
};
AudioPortDescription outputPortOf(const SinkDescription& sink);

class RouteFollower {
 public:
  // A sink listed or changed, with the names of its ports that are unavailable now. Answers the
  // output lost when the sink left an active port that became unavailable while one of the
  // streams plays on it.
  std::optional<SinkDescription> sinkSeen(std::uint32_t index, SinkDescription now,
                                          const std::vector<std::string>& unavailablePorts);
  void sinkRemoved(std::uint32_t index);
  // One of this process's streams listed or changed; answers the sink it left, when it moved.
  std::optional<std::uint32_t> streamSeen(std::uint32_t stream, std::uint32_t sink);
  void streamRemoved(std::uint32_t stream);
  // A sink that a stream left is no longer there: the output lost, once for all the streams
  // that played on it.
  std::optional<SinkDescription> sinkGone(std::uint32_t index);

 private:
  bool playsOn(std::uint32_t sink) const;

  std::map<std::uint32_t, SinkDescription> sinks_;
  // Kept: the streams on a sink are moved before its removal is announced, and the answer
  // about their move comes after.
  std::map<std::uint32_t, SinkDescription> removedSinks_;
  std::set<std::uint32_t> reported_;
  std::map<std::uint32_t, std::uint32_t> streams_;  // stream, the sink it plays on
};

}  // namespace ltv::media
