#include "platform/media/gstreamer/AudioSink.hpp"

#include <stdexcept>

namespace ltv::media::gstreamer {

namespace {

GstElement* makeSilentSink() {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", TRUE, nullptr);
  return sink;
}

// autoaudiosink goes to READY with a fake sink of its own when no device answers: then the
// silent sink of our own is used instead, so that the choice is known. Probed once.
bool audioDeviceAnswers() {
  static const bool answers = [] {
    GstElement* probe = gst_element_factory_make("autoaudiosink", nullptr);
    if (!probe) return false;
    gst_object_ref_sink(probe);
    bool found = false;
    if (gst_element_set_state(probe, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      GstIterator* children = gst_bin_iterate_elements(GST_BIN(probe));
      GValue child = G_VALUE_INIT;
      if (gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
        GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&child)));
        found = factory && std::string(GST_OBJECT_NAME(factory)).find("fake") == std::string::npos;
        g_value_reset(&child);
      }
      g_value_unset(&child);
      gst_iterator_free(children);
    }
    gst_element_set_state(probe, GST_STATE_NULL);
    gst_object_unref(probe);
    return found;
  }();
  return answers;
}

// The sound server learns what the stream is: corking by role pauses music for a call.
void tagPulseStream(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string(GST_OBJECT_NAME(factory)) != "pulsesink") return;
  GstStructure* properties = gst_structure_new("properties", "media.role", G_TYPE_STRING, "music", nullptr);
  g_object_set(element, "stream-properties", properties, nullptr);
  gst_structure_free(properties);
}

// Also a pulsesink inside the sink's bin: one that a sink description made, and one that
// autoaudiosink makes later.
GstElement* tagPulseStreams(GstElement* sink) {
  tagPulseStream(sink);
  if (!GST_IS_BIN(sink)) return sink;
  GstIterator* children = gst_bin_iterate_recurse(GST_BIN(sink));
  gst_iterator_foreach(
      children, +[](const GValue* child, gpointer) { tagPulseStream(GST_ELEMENT(g_value_get_object(child))); },
      nullptr);
  gst_iterator_free(children);
  g_signal_connect(sink, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) { tagPulseStream(element); }),
                   nullptr);
  return sink;
}

GstElement* makeChosenSink(const std::string& choice) {
  if (choice == "fake") return makeSilentSink();
  if (choice == "auto" || choice.empty())
    return audioDeviceAnswers() ? gst_element_factory_make("autoaudiosink", nullptr) : makeSilentSink();
  GError* error = nullptr;
  GstElement* sink = gst_parse_bin_from_description(choice.c_str(), TRUE, &error);
  if (!sink) {
    std::string why = error ? error->message : "unknown element";
    g_clear_error(&error);
    throw std::invalid_argument("the audio sink \"" + choice + "\" cannot be made: " + why);
  }
  return sink;
}

}  // namespace

GstElement* makeAudioSink(const std::string& choice) { return tagPulseStreams(makeChosenSink(choice)); }

}  // namespace ltv::media::gstreamer
