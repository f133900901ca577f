#pragma once

// Gives every stream the rate that plays, at the tempo filter's sink pad. A stream handed over
// before the end of the one before starts at 1.0 by itself, and a seek to give it the rate would
// flush it (for a stream, a new request while the time stands still): its segment is rewritten
// instead. Upstream worked out where that segment begins in running time as if the stream
// before had played at 1.0, and as if the new stream's data came in time: the segment begins
// where the stream before really ended at the rate, or now, when its data came after that end
// (a server slow to answer). Else each change adds silence (above 1.0) or plays over audio
// (below), and a late stream starts partway in, its start counted as played.

#include <atomic>
#include <mutex>

#include <gst/gst.h>

namespace ltv::media::gstreamer {

class RateCarrier {
 public:
  // `rate` is the rate of the stream that plays, read on the streaming thread; `pipeline` keeps
  // the running time.
  RateCarrier(GstElement* tempo, GstElement* pipeline, const std::atomic<double>* rate);
  RateCarrier(const RateCarrier&) = delete;
  RateCarrier& operator=(const RateCarrier&) = delete;
  // The pipeline went down to READY: running time starts anew with the next stream.
  void restart();

 private:
  GstPadProbeReturn passed(GstPadProbeInfo* info);
  GstClockTime runningTimeNow() const;

  GstElement* const pipeline_;
  const std::atomic<double>* rate_;
  std::mutex mutex_;
  GstSegment segment_;  // the last segment passed on
  bool haveSegment_ = false;
  bool newStream_ = false;                       // a stream started; its segment has not come yet
  GstClockTime playedTo_ = GST_CLOCK_TIME_NONE;  // running time at the end of the last buffer passed
};

}  // namespace ltv::media::gstreamer
