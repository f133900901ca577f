#pragma once

// Gives every stream the rate that plays, at the tempo filter's sink pad. A stream handed over
// before the end of the one before starts at 1.0 by itself, and a seek to give it the rate would
// flush it (for a stream, a new request while the time stands still): its segment is rewritten
// instead. Upstream worked out where that segment begins in running time as if the stream
// before had played at 1.0, so the segment also begins where the stream before really ended at
// the rate; else each change adds silence (above 1.0) or plays over audio (below).

#include <atomic>
#include <mutex>

#include <gst/gst.h>

namespace ltv::media::gstreamer {

class RateCarrier {
 public:
  // `rate` is the rate of the stream that plays, read on the streaming thread.
  RateCarrier(GstElement* tempo, const std::atomic<double>* rate);
  RateCarrier(const RateCarrier&) = delete;
  RateCarrier& operator=(const RateCarrier&) = delete;
  // The pipeline went down to READY: running time starts anew with the next stream.
  void restart();

 private:
  GstPadProbeReturn passed(GstPadProbeInfo* info);

  const std::atomic<double>* rate_;
  std::mutex mutex_;
  GstSegment segment_;  // the last segment passed on
  bool haveSegment_ = false;
  GstClockTime playedTo_ = GST_CLOCK_TIME_NONE;  // running time at the end of the last buffer passed
};

}  // namespace ltv::media::gstreamer
