/*
 * Rewrites segment events at the tempo filter's sink pad so that each stream plays at the wanted
 * rate. It also tracks the running time reached by the last buffer, so a stream handed over
 * mid-play starts where the one before really ended. The probe runs on the streaming thread under
 * mutex_, and restart() clears that state when the pipeline returns to READY.
 */
#include "platform/media/gstreamer/RateCarrier.hpp"

#include <algorithm>
#include <utility>

namespace ltv::media::gstreamer {

RateCarrier::RateCarrier(GstElement* tempo, GstElement* pipeline, const std::atomic<double>* rate)
    : pipeline_(pipeline), rate_(rate) {
  gst_segment_init(&segment_, GST_FORMAT_TIME);
  GstPad* pad = gst_element_get_static_pad(tempo, "sink");
  gst_pad_add_probe(
      pad,
      GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_BUFFER),
      +[](GstPad*, GstPadProbeInfo* info, gpointer self) { return static_cast<RateCarrier*>(self)->passed(info); },
      this, nullptr);
  gst_object_unref(pad);
}

void RateCarrier::restart() {
  std::lock_guard lock(mutex_);
  haveSegment_ = false;
  newStream_ = false;
  playedTo_ = GST_CLOCK_TIME_NONE;
}

// Paused, the running time stands where the pipeline paused.
GstClockTime RateCarrier::runningTimeNow() const {
  GST_OBJECT_LOCK(pipeline_);
  const bool playing = GST_STATE(pipeline_) == GST_STATE_PLAYING;
  GST_OBJECT_UNLOCK(pipeline_);
  // When not playing, the start time holds the running time at which the pipeline paused.
  if (!playing) return gst_element_get_start_time(pipeline_);
  return gst_element_get_current_running_time(pipeline_);
}

GstPadProbeReturn RateCarrier::passed(GstPadProbeInfo* info) {
  std::lock_guard lock(mutex_);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (haveSegment_ && GST_BUFFER_PTS_IS_VALID(buffer)) {
      const GstClockTime end =
          GST_BUFFER_PTS(buffer) + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
      // A buffer at PTS 10 s lasting 20 ms ends at 10.02 s; at rate 2 that maps to 5.01 s of
      // running time past the base.
      const GstClockTime runningTime = gst_segment_to_running_time(&segment_, GST_FORMAT_TIME, end);
      if (runningTime != GST_CLOCK_TIME_NONE) playedTo_ = runningTime;
    }
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    // A flushing seek starts running time at 0 again, in a segment that carries its own rate.
    haveSegment_ = false;
    playedTo_ = GST_CLOCK_TIME_NONE;
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START) {
    newStream_ = true;
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  const double wanted = rate_->load();
  // A stream that follows one that played in this running time.
  const bool follows = std::exchange(newStream_, false) && playedTo_ != GST_CLOCK_TIME_NONE;
  // Non-time, reverse or already applied rates pass unchanged, and so does a segment already at
  // the wanted rate that follows no stream.
  if (segment->format != GST_FORMAT_TIME || segment->rate <= 0 || segment->applied_rate != 1.0 ||
      (segment->rate == wanted && !follows)) {
    if (segment->format == GST_FORMAT_TIME) {
      gst_segment_copy_into(segment, &segment_);
      haveSegment_ = true;
    }
    return GST_PAD_PROBE_OK;
  }
  gst_segment_copy_into(segment, &segment_);
  segment_.rate = wanted;
  if (follows) {
    const GstClockTime now = runningTimeNow();
    // If the stream before ended at running time 40 s, its data came in time and the new segment
    // begins at 40 s; if the data came late and now is 45 s, it begins at 45 s.
    segment_.base = now != GST_CLOCK_TIME_NONE ? std::max(playedTo_, now) : playedTo_;
  }
  haveSegment_ = true;
  GstEvent* replacement = gst_event_new_segment(&segment_);
  // The replacement keeps the original sequence number, so it still matches the seek or stream it
  // belongs to.
  gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
  return GST_PAD_PROBE_OK;
}

}  // namespace ltv::media::gstreamer
