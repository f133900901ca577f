/*
 * Helpers for playbin's HTTP source. They choose libsoup before gst_init and compare URL origins
 * as GLib's URI parser reads them. They configure each new source to follow no redirect, retry
 * nothing, report its data to a SourceActivity and send header fields only to the asset's origin.
 * They also find why a connection fails and read a redirect target from the source's headers
 * message.
 */
#include "platform/media/gstreamer/HttpSource.hpp"

#include <cstdio>
#include <memory>

#include <dlfcn.h>

#include <gio/gio.h>

namespace ltv::media::gstreamer {

namespace {

// As the source's HTTP library, which makes the connection, reads the URL.
std::optional<net::UrlOrigin> originOf(const std::string& url) {
  // A URL that does not parse has no origin; a missing scheme or host becomes an empty string, and
  // a missing port is passed as -1.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  auto origin = net::UrlOrigin::of(scheme ? scheme : "", host ? host : "", g_uri_get_port(uri));
  g_uri_unref(uri);
  return origin;
}

bool loaded(const char* library) {
  // RTLD_NOLOAD gives a handle only when the library is already mapped; dlclose drops the
  // reference that handle added.
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

}  // namespace

void chooseHttpLibrary() {
  const char* choice = nullptr;
  // The two cannot share a process: one already there is kept.
  if (loaded("libsoup-2.4.so.1")) {
    choice = "libsoup 2.4 (already loaded)";
  } else if (loaded("libsoup-3.0.so.0")) {
    choice = "libsoup 3 (already loaded; seeks while streaming may crash in it)";
  } else if (dlopen("libsoup-2.4.so.1", RTLD_NOW | RTLD_GLOBAL)) {  // kept for the process
    choice = "libsoup 2.4";
    // Its sessions load GIO's TLS module as they start: once here, not at a track change. (Its
    // proxy module stays for the first request: loaded with every player, it ended the desktop's
    // engine tests.)
    g_tls_backend_get_default();
  } else {
    choice = "the one GStreamer finds (libsoup 2.4 is not installed)";
  }
  std::fprintf(stderr, "GStreamer player: the HTTP source uses %s\n", choice);
}

std::int64_t steadyMicroseconds() {
  // A steady clock, so stall times are not moved by changes to the wall clock.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool sameOrigin(const std::string& a, const std::string& b) { return net::sameOrigin(originOf(a), originOf(b)); }

bool isHttpUrl(const std::string& url) {
  const auto origin = originOf(url);
  return origin && origin->isHttp();
}

void configureHttpSource(GstElement* source, const UrlAsset& asset, SourceActivity* activity,
                         std::chrono::milliseconds stallLimit) {
  GObjectClass* type = G_OBJECT_GET_CLASS(source);
  // Sources without this property, such as file sources, keep their settings and leave the
  // activity untouched.
  if (!g_object_class_find_property(type, "automatic-redirect")) return;
  // Requests that fail are not tried again.
  const auto timeout = std::chrono::ceil<std::chrono::seconds>(stallLimit) + std::chrono::seconds(5);
  g_object_set(source, "automatic-redirect", FALSE, "timeout", guint(timeout.count()), "retries", 0, nullptr);

  // The watch counts from this setup: no data yet and no end reached.
  activity->restarted();
  activity->delivered.store(false);
  if (GstPad* pad = gst_element_get_static_pad(source, "src")) {
    // Buffers and buffer lists stamp the time of data; a downstream EOS marks the request
    // complete. Everything passes on unchanged.
    gst_pad_add_probe(
        pad,
        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                        GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* activity = static_cast<SourceActivity*>(data);
          if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) activity->complete.store(true);
            return GST_PAD_PROBE_OK;
          }
          activity->lastDataAt.store(steadyMicroseconds());
          activity->delivered.store(true);
          return GST_PAD_PROBE_OK;
        },
        activity, nullptr);
    gst_object_unref(pad);
  }

  if (asset.httpHeaderFields.empty()) return;
  gchar* location = nullptr;
  g_object_get(source, "location", &location, nullptr);
  // Headers go only where the location's origin matches the asset's URL, so a redirect to another
  // host gets none.
  const bool own = location && sameOrigin(location, asset.url);
  g_free(location);
  if (!own) return;
  GstStructure* headers = gst_structure_new_empty("extra-headers");
  // Each header field becomes a string field of the extra-headers structure.
  for (const auto& [name, value] : asset.httpHeaderFields)
    gst_structure_set(headers, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  g_object_set(source, "extra-headers", headers, nullptr);
  gst_structure_free(headers);
}

void diagnoseConnection(const std::string& url, std::function<void(std::string cause)> done) {
  GSocketClient* client = g_socket_client_new();
  // The connection attempt gives up after 10 seconds.
  g_socket_client_set_timeout(client, 10);
  // A URL without a port, or one that does not parse, uses 80 as the default port.
  const guint16 port = originOf(url) && originOf(url)->port > 0 ? guint16(originOf(url)->port) : 80;
  g_socket_client_connect_to_uri_async(
      client, url.c_str(), port, nullptr,
      +[](GObject* client, GAsyncResult* result, gpointer data) {
        // The callback takes ownership of the heap copy of `done` and deletes it after the call.
        std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        GSocketConnection* connection = g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(client), result, &error);
        std::string cause;
        if (connection) {
          g_object_unref(connection);
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) {
          cause = "connection refused";
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
          cause = "the connection timed out";
        } else if (error && error->domain == G_RESOLVER_ERROR) {
          cause = "the server's name does not resolve";
        } else {
          // Other failures pass on GLib's own message.
          cause = error && error->message ? error->message : "no connection";
        }
        g_clear_error(&error);
        g_object_unref(client);
        (*done)(cause);
      },
      new std::function<void(std::string)>(std::move(done)));
}

std::optional<std::string> redirectTarget(const GstStructure* httpHeaders) {
  guint status = 0;
  const gchar* asked = gst_structure_get_string(httpHeaders, "uri");
  // Only a 3xx status with the URL asked counts as a redirect.
  if (!asked || !gst_structure_get_uint(httpHeaders, "http-status-code", &status) || status < 300 || status > 399)
    return std::nullopt;
  const GstStructure* response = nullptr;
  if (const GValue* value = gst_structure_get_value(httpHeaders, "response-headers");
      value && GST_VALUE_HOLDS_STRUCTURE(value))
    response = gst_value_get_structure(value);
  if (!response) return std::nullopt;
  // Header names keep the server's case.
  const gchar* location = nullptr;
  const int fields = gst_structure_n_fields(response);
  for (int i = 0; i < fields && !location; ++i) {
    const gchar* name = gst_structure_nth_field_name(response, i);
    // Matched without regard to case; the first matching field wins.
    if (g_ascii_strcasecmp(name, "Location") == 0) location = gst_structure_get_string(response, name);
  }
  if (!location) return std::nullopt;
  // A relative location resolves against the URL asked: asked /x/y with Location ../z gives /z on
  // the same host.
  gchar* resolved = g_uri_resolve_relative(asked, location, G_URI_FLAGS_NONE, nullptr);
  if (!resolved) return std::nullopt;
  std::string target = resolved;
  g_free(resolved);
  return target;
}

}  // namespace ltv::media::gstreamer
