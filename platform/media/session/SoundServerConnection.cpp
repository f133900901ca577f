/*
 * Opens a libpulse threaded mainloop and a context for it, then passes state changes and
 * subscription events to one Client. When the context is ready, it subscribes to the given
 * facilities and then calls connected. On failure it logs once per process and calls disconnected.
 * The destructor disconnects under the loop's lock, then stops the loop and frees the context and
 * the loop.
 */
#include "platform/media/session/SoundServerConnection.hpp"

#include <atomic>
#include <string>

#include "platform/media/DesktopConnections.hpp"

namespace ltv::media {

namespace {
// Shared by every connection in the process, so only the first failure is logged.
std::atomic<bool> loggedNoServer{false};
}  // namespace

SoundServerConnection::SoundServerConnection(pa_subscription_mask_t facilities, Client& client)
    : facilities_(facilities), client_(client) {
  mainloop_ = pa_threaded_mainloop_new();
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Lyretomevault audio session");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), "Lyretomevault", properties);
  pa_proplist_free(properties);
  // The unary plus turns the captureless lambda into the plain function pointer that the C
  // interface takes.
  pa_context_set_state_callback(
      context_, +[](pa_context*, void* self) { static_cast<SoundServerConnection*>(self)->stateChanged(); }, this);
  pa_context_set_subscribe_callback(
      context_,
      +[](pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* self) {
        static_cast<SoundServerConnection*>(self)->client_.changed(context, event, index);
      },
      this);
  // With no autospawn, a missing server is not started. On an immediate failure the loop thread is
  // never started, so no callback runs.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    noServer();
    return;
  }
  pa_threaded_mainloop_start(mainloop_);
}

SoundServerConnection::~SoundServerConnection() {
  // The context belongs to the loop's thread, so it is disconnected under the loop's lock. The
  // loop is stopped before the context and the loop are freed.
  pa_threaded_mainloop_lock(mainloop_);
  pa_context_disconnect(context_);
  pa_threaded_mainloop_unlock(mainloop_);
  pa_threaded_mainloop_stop(mainloop_);
  pa_context_unref(context_);
  pa_threaded_mainloop_free(mainloop_);
}

void SoundServerConnection::noServer() {
  logOnce(loggedNoServer, "AudioSession",
          std::string("Audio session: no sound server (") + pa_strerror(pa_context_errno(context_)) +
              "); route changes and calls are not followed");
}

void SoundServerConnection::stateChanged() {
  switch (pa_context_get_state(context_)) {
    case PA_CONTEXT_READY:
      // Subscribing before connected means that changes made while the client lists what is there
      // are not missed.
      pa_operation_unref(pa_context_subscribe(context_, facilities_, nullptr, nullptr));
      client_.connected(context_);
      break;
    case PA_CONTEXT_FAILED:
      noServer();
      client_.disconnected();
      break;
    // A normal end calls disconnected without logging.
    case PA_CONTEXT_TERMINATED: client_.disconnected(); break;
    default: break;
  }
}

}  // namespace ltv::media
