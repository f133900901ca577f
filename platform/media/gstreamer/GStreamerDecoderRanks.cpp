#include "platform/media/gstreamer/GStreamerDecoderRanks.hpp"

#include <gst/gst.h>

#include <algorithm>

namespace ltv::media {
namespace {

struct Preference {
  const char* preferred;
  const char* over;
};

constexpr Preference kPreferences[] = {
    {"mpg123audiodec", "avdec_mp3"},
};

}  // namespace

void preferLightDecoders() {
  GstRegistry* registry = gst_registry_get();
  for (const auto& preference : kPreferences) {
    // Looked up in the registry's cache: a plug-in itself is loaded only when it is used.
    GstPluginFeature* preferred = gst_registry_lookup_feature(registry, preference.preferred);
    GstPluginFeature* over = gst_registry_lookup_feature(registry, preference.over);
    // Either missing: decodebin's own choice stands.
    if (preferred && over) {
      const guint rank = std::max(gst_plugin_feature_get_rank(preferred), gst_plugin_feature_get_rank(over) + 1);
      gst_plugin_feature_set_rank(preferred, rank);
    }
    if (preferred) gst_object_unref(preferred);
    if (over) gst_object_unref(over);
  }
}

}  // namespace ltv::media
