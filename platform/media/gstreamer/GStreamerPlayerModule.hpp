#pragma once

// The GStreamer queue player lives in a module (GStreamer brings GLib and its plug-ins' libraries
// along), loaded when the first player is made.

#include <memory>

#include "platform/media/QueuePlayer.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"

namespace ltv::media {

struct GStreamerPlayerModule {
  static constexpr const char* name = "ltv_gstreamer_player";
  static constexpr const char* entries = "ltv_gstreamer_player_entries";

  GStreamerPlayerSettings (*settingsFromEnvironment)();
  std::shared_ptr<QueuePlayer> (*makeQueuePlayer)(GStreamerPlayerSettings settings);
};

// The program's player factory: loads the module on its first call, then makes GStreamer queue
// players with the settings of the environment, whose sink tells the audio session of the sound
// server's interruptions. Throws modules::ModuleError when the module cannot be loaded.
QueuePlayerFactory gstreamerPlayerFactoryOnDemand(std::shared_ptr<AudioSession> audioSession);

}  // namespace ltv::media
