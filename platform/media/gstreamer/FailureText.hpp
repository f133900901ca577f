#pragma once

// The description of an item that cannot be played, from the pipeline's first error: its cause
// in words (a refused connection, an HTTP status, no audio, a stall), never a URL, whose query
// may hold a token.

#include <chrono>
#include <string>

#include <gst/gst.h>

namespace ltv::media::gstreamer {

// What went wrong with the HTTP source, where its error does not tell.
enum class SourceTrouble { none, closedEarly };

std::string describeFailure(GstMessage* error, SourceTrouble trouble);

// A stream that stopped moving while it should play.
enum class Stall { noData, tooSlow };
std::string describeStall(Stall stall, std::chrono::milliseconds limit);

}  // namespace ltv::media::gstreamer
