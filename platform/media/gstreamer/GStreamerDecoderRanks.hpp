#pragma once

// Ranks the player gives GStreamer's elements once GStreamer is initialised: where two decoders
// of one format tie, the one with the lighter library wins (libav's mp3 decoder loads about 180
// shared libraries before the first sound; mpg123's a handful).

namespace ltv::media {

void preferLightDecoders();

}  // namespace ltv::media
