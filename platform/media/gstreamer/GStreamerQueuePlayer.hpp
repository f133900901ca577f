#pragma once

// The queue player on GStreamer: one playbin (scaletempo as its audio filter, so a rate keeps
// the pitch) plays the current item; the next item's URI is handed over when the current one is
// about to finish, so items follow without a gap. A GLib main loop on a thread of the player
// handles the bus and brings the pipeline to the state the commands asked for; item status,
// current item and seek completions are reported from that thread.

#include <memory>
#include <string>

#include "platform/media/QueuePlayer.hpp"

namespace ltv::media {

struct GStreamerPlayerSettings {
  // "auto": autoaudiosink, or a silent real-time fakesink where no audio device answers;
  // "fake": always the silent sink; anything else: a sink bin in gst-launch syntax
  // ("pulsesink", "alsasink device=hw:1").
  std::string audioSink = "auto";

  // The audio sink named by the environment variable LTV_AUDIO_SINK, "auto" when it is unset.
  static GStreamerPlayerSettings fromEnvironment();
};

std::shared_ptr<QueuePlayer> makeGStreamerQueuePlayer(GStreamerPlayerSettings settings);

}  // namespace ltv::media
