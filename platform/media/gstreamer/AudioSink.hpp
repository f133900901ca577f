#pragma once

#include <string>

#include <gst/gst.h>

namespace ltv::media::gstreamer {

// The sink the setting names (see GStreamerPlayerSettings::audioSink), floating, its PulseAudio
// stream (also one made inside it later) tagged media.role=music; throws std::invalid_argument
// for a sink description that cannot be made.
GstElement* makeAudioSink(const std::string& choice);

}  // namespace ltv::media::gstreamer
