#pragma once

// How the player's HTTP source fetches an item. The item's header fields (its bearer token) go
// only to the item's own origin (scheme, host and port), whatever URL the source is sent to. The
// source follows no redirect itself, as its HTTP library would carry the headers along (or not,
// depending on which version of it is loaded): the player follows them, asking the new URL with
// the rule above.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gst/gst.h>

#include "platform/media/UrlAsset.hpp"
#include "platform/net/UrlOrigin.hpp"

namespace ltv::media::gstreamer {

using net::kMaxRedirects;

// Loads libsoup 2.4 for GStreamer's HTTP source, which takes the libsoup already in the process:
// with libsoup 3 (3.2) a send cancelled by a seek just as it finishes can crash on the source's
// thread. Where libsoup 2.4 is absent, or a libsoup is already loaded, the source's own choice
// stands. Called once, before the first source; says which on standard error.
void chooseHttpLibrary();

std::int64_t steadyMicroseconds();
bool sameOrigin(const std::string& a, const std::string& b);
bool isHttpUrl(const std::string& url);

// What the HTTP source of the item that loads delivered, written on its streaming thread.
struct SourceActivity {
  std::atomic<std::int64_t> lastDataAt{0};  // steadyMicroseconds() of its last data, or of its setup
  std::atomic<bool> delivered{false};       // any data at all
  std::atomic<bool> complete{false};        // it reached the end of what it asked for
  // A seek asks the server anew: the source is waited for from now.
  void restarted() {
    lastDataAt.store(steadyMicroseconds());
    complete.store(false);
  }
};

// Sets up playbin's source for the item, which reports what it delivers to `activity`. Sources
// that are not HTTP are left as they are. The player finds a stall itself, within `stallLimit`:
// the source's own timeout is longer.
void configureHttpSource(GstElement* source, const UrlAsset& asset, SourceActivity* activity,
                         std::chrono::milliseconds stallLimit);

// Why a connection to the URL's server cannot be made ("connection refused", ...), found by
// trying one; `done` runs on the calling thread's default main context, with an empty text when
// the connection can be made.
void diagnoseConnection(const std::string& url, std::function<void(std::string cause)> done);

// The target of a redirect answer in the source's "http-headers" message, resolved against the
// URL asked; none when the answer is not a redirect or names no location.
std::optional<std::string> redirectTarget(const GstStructure* httpHeaders);

}  // namespace ltv::media::gstreamer
