#pragma once

// The description of an item that cannot be played, from the pipeline's first error: its cause
// in words (a refused connection, an HTTP status, no audio, a stall), never a URL, whose query
// may hold a token.

#include <string>

#include <gst/gst.h>

namespace ltv::media::gstreamer {

// What went wrong with the HTTP source, where its error does not tell.
enum class SourceTrouble { none, stalled, closedEarly };

std::string describeFailure(GstMessage* error, SourceTrouble trouble);

}  // namespace ltv::media::gstreamer
