/*
 * Defines a GStreamer base-sink subclass, registered under the name "ltvrecordingsink", that takes
 * raw audio and plays it synced to the clock. It reports each rendered buffer's running-time span,
 * every flush-stop and every stream start into the single shared RecordingSink record. The render
 * and event virtual methods run on the streaming thread and call add, flushed and streamStarted.
 * Those calls, and the test-side clear, holdAfterStreamStart and rendered, all take the one mutex.
 * The record's constructor initialises GStreamer and registers the element, so shared() must be
 * called before a pipeline asks for the element by name.
 */
#include "tests/platform/media/GStreamerRecordingSink.hpp"

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include <thread>

namespace ltv::test {

namespace {

struct LtvRecordingSink {
  GstBaseSink parent;
};
struct LtvRecordingSinkClass {
  GstBaseSinkClass parent;
};

G_DEFINE_TYPE(LtvRecordingSink, ltv_recording_sink, GST_TYPE_BASE_SINK)

GstFlowReturn render(GstBaseSink* sink, GstBuffer* buffer) {
  // A buffer without both a timestamp and a duration cannot be placed in time, so it is passed on
  // unrecorded.
  if (!GST_BUFFER_PTS_IS_VALID(buffer) || !GST_BUFFER_DURATION_IS_VALID(buffer)) return GST_FLOW_OK;
  GST_OBJECT_LOCK(sink);
  // The segment is copied under the object lock, so both conversions below use one consistent
  // snapshot while the base class may replace it.
  const GstSegment segment = sink->segment;
  GST_OBJECT_UNLOCK(sink);
  // With a segment at start 0, base 0 and rate 1, a buffer at PTS 1 s lasting 20 ms gives start
  // 1.0 and end 1.02 seconds.
  const guint64 start = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  const guint64 end =
      gst_segment_to_running_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer));
  // A span that falls outside the segment converts to GST_CLOCK_TIME_NONE and is left out of the
  // record.
  if (start != GST_CLOCK_TIME_NONE && end != GST_CLOCK_TIME_NONE)
    RecordingSink::shared().add(double(start) / GST_SECOND, double(end) / GST_SECOND);
  return GST_FLOW_OK;
}

gboolean event(GstBaseSink* sink, GstEvent* event) {
  const GstEventType type = GST_EVENT_TYPE(event);
  // The flush is counted before the parent handles flush-stop, so every buffer after it carries
  // the new count.
  if (type == GST_EVENT_FLUSH_STOP) RecordingSink::shared().flushed();
  const gboolean handled = GST_BASE_SINK_CLASS(ltv_recording_sink_parent_class)->event(sink, event);
  // This runs after the parent has handled stream-start, and the hold it may sleep delays the new
  // stream's segment and buffers on this thread.
  if (type == GST_EVENT_STREAM_START) RecordingSink::shared().streamStarted();
  return handled;
}

void ltv_recording_sink_class_init(LtvRecordingSinkClass* type) {
  static GstStaticPadTemplate sinkTemplate =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));
  auto* elementClass = GST_ELEMENT_CLASS(type);
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_set_static_metadata(elementClass, "Recording sink", "Sink/Audio", "Records what it renders",
                                        "tests");
  auto* sinkClass = GST_BASE_SINK_CLASS(type);
  sinkClass->render = render;
  sinkClass->event = event;
}

// Sync makes render wait for each buffer's clock time, so recorded running times match what a
// listener hears.
void ltv_recording_sink_init(LtvRecordingSink* sink) { gst_base_sink_set_sync(GST_BASE_SINK(sink), TRUE); }

}  // namespace

RecordingSink::RecordingSink() {
  gst_init(nullptr, nullptr);
  // GST_RANK_NONE keeps autoplugging from choosing the element; it is only created by name.
  gst_element_register(nullptr, "ltvrecordingsink", GST_RANK_NONE, ltv_recording_sink_get_type());
}

RecordingSink& RecordingSink::shared() {
  // A function-local static is constructed once, on the first call, even when several threads call
  // at the same time.
  static RecordingSink sink;
  return sink;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  // Starting at -1 makes the first streamStarted number the first stream 0.
  stream_ = -1;
  flushes_ = 0;
  hold_ = std::chrono::milliseconds(0);
  rendered_.clear();
}

void RecordingSink::holdAfterStreamStart(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

std::vector<RenderedBuffer> RecordingSink::rendered() const {
  std::lock_guard lock(mutex_);
  return rendered_;
}

void RecordingSink::streamStarted() {
  std::chrono::milliseconds hold;
  {
    std::lock_guard lock(mutex_);
    ++stream_;
    hold = hold_;
  }
  // The sleep happens outside the lock, so the test thread can read or clear the record during a
  // hold.
  std::this_thread::sleep_for(hold);
}

void RecordingSink::flushed() {
  std::lock_guard lock(mutex_);
  ++flushes_;
}

void RecordingSink::add(double start, double end) {
  std::lock_guard lock(mutex_);
  // Each entry is stamped with the stream and flush counts current at the moment the buffer
  // renders.
  rendered_.push_back({stream_, flushes_, start, end});
}

}  // namespace ltv::test
