// The entry point of the GStreamer player module.

#include "platform/media/gstreamer/GStreamerPlayerModule.hpp"

extern "C" const ltv::media::GStreamerPlayerModule* ltv_gstreamer_player_entries() {
  static const ltv::media::GStreamerPlayerModule entries{
      .settingsFromEnvironment = &ltv::media::GStreamerPlayerSettings::fromEnvironment,
      .makeQueuePlayer = &ltv::media::makeGStreamerQueuePlayer};
  return &entries;
}
