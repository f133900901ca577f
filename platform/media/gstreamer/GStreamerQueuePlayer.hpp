#pragma once

// The queue player on GStreamer: one playbin (scaletempo as its audio filter, so a rate keeps
// the pitch) plays the current item; the next item's URI is handed over when the current one is
// about to finish, so items follow without a gap. A GLib main loop on a thread of the player
// handles the bus and brings the pipeline to the state the commands asked for; item status,
// current item and seek completions are reported from that thread.

#include <chrono>
#include <memory>
#include <string>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/AudioSession.hpp"
#include "platform/media/QueuePlayer.hpp"

namespace ltv::media {

struct GStreamerPlayerSettings {
  // "auto": autoaudiosink, or a silent real-time fakesink where no audio device answers;
  // "fake": always the silent sink; anything else: a sink bin in gst-launch syntax
  // ("pulsesink", "alsasink device=hw:1").
  std::string audioSink = "auto";
  // Told when the sound server pauses the stream for another one (a call) and lets it play
  // again: an interruption that began, and one that ended with the should-resume option. The
  // stream is tagged as music, which servers with role-based corking pause for a phone stream;
  // a call the server corks nothing for comes the same way from the session (callChanged).
  std::shared_ptr<AudioSession> audioSession;
  // Where those notifications are posted (never on the player's own thread, which the engine's
  // handlers would wait on); none: the main queue.
  dispatch::Executor* notificationQueue = nullptr;
  // A stream that brings no data this long while it should play, or that plays nothing this long
  // as its data comes too slowly, has stalled: its item fails. The server client keeps the same
  // limit; tests shorten it.
  std::chrono::milliseconds stallLimit = std::chrono::seconds(30);

  // The audio sink named by the environment variable LTV_AUDIO_SINK, "auto" when it is unset.
  static GStreamerPlayerSettings fromEnvironment();
};

std::shared_ptr<QueuePlayer> makeGStreamerQueuePlayer(GStreamerPlayerSettings settings);

}  // namespace ltv::media
