#pragma once

// The baseline of the playback benchmarks: a bare playbin on a URI, with the same silent
// real-time sink and scaletempo filter as our player.

#include <chrono>
#include <string>
#include <thread>

#include <gst/gst.h>

namespace ltv::bench {

// Returns once the pipeline has prerolled and, when `untilPlaying`, once its position moves.
// A rate other than 1 is given as the player gives it: a flushing seek with that rate once
// prerolled, before it plays. Hand the result to stopBarePlaybin.
inline GstElement* startBarePlaybin(const std::string& uri, bool untilPlaying, double rate = 1) {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", TRUE, nullptr);
  g_object_set(playbin, "uri", uri.c_str(), "audio-sink", sink, "audio-filter",
               gst_element_factory_make("scaletempo", nullptr), nullptr);
  GstBus* bus = gst_element_get_bus(playbin);
  const auto waitForPreroll = [bus] {
    GstMessage* done = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                  GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
    gst_message_unref(done);
  };
  const bool seeks = untilPlaying && rate != 1;
  gst_element_set_state(playbin, untilPlaying && !seeks ? GST_STATE_PLAYING : GST_STATE_PAUSED);
  waitForPreroll();
  if (seeks) {
    gst_element_seek(playbin, rate, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                     GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
    waitForPreroll();
    gst_element_set_state(playbin, GST_STATE_PLAYING);
  }
  gst_object_unref(bus);
  gint64 position = 0;
  while (untilPlaying && !(gst_element_query_position(playbin, GST_FORMAT_TIME, &position) && position > 0))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return playbin;
}

inline void stopBarePlaybin(GstElement* playbin) {
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
}

}  // namespace ltv::bench
