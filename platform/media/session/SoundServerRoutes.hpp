#pragma once

// Route changes from the sound server: when a sink that one of this process's streams plays on
// goes away (the device is unplugged, its module unloaded) and the server moves the stream to
// another one, or when the sink's active port becomes unavailable (headphones pulled out of a
// jack that shares the sink with the speakers), the audio session posts a route change for an
// old device that is unavailable, with the route the stream had.
//
// PulseAudio's client library (PipeWire's pulse server speaks it too), on a thread of its own;
// without a server it logs one line and posts nothing.

#include <memory>
#include <string>

#include "platform/dispatch/Queues.hpp"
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

class SoundServerRoutes {
 public:
  // The notifications are posted on the queue, which must outlive the monitor.
  SoundServerRoutes(std::shared_ptr<AudioSession> session, dispatch::Executor& notificationQueue);
  ~SoundServerRoutes();
  SoundServerRoutes(const SoundServerRoutes&) = delete;
  SoundServerRoutes& operator=(const SoundServerRoutes&) = delete;

  // Whether it follows the server's sinks and streams now (for those that wait until it does).
  bool isFollowing() const;

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace ltv::media
