/*
 * Feeds a RouteFollower from a sound server connection and posts the outputs it reports as lost.
 * On connecting, all sinks and streams are listed; after that, events update them. Removals go
 * straight to the follower, while new or changed entries are fetched by index. Only streams whose
 * process id property equals this process's id are followed. When one moves, the old sink is
 * looked up. A failed lookup means the sink is gone, and sinkGone answers it once. A lost output
 * becomes an oldDeviceUnavailable route change, posted on the queue.
 */
#include "platform/media/session/SoundServerRoutes.hpp"

#include <unistd.h>

#include <atomic>
#include <list>

#include "platform/media/session/RouteFollower.hpp"
#include "platform/media/session/SoundServerConnection.hpp"

namespace ltv::media {

namespace {

// A missing key answers an empty string.
std::string property(pa_proplist* properties, const char* key) {
  const char* value = pa_proplist_gets(properties, key);
  return value ? value : "";
}

}  // namespace

// The follower is touched only from the connection's callbacks, on the library's thread.
struct SoundServerRoutes::Core : SoundServerConnection::Client {
  // The process id as a decimal string, compared with each stream's process id property.
  Core(std::shared_ptr<AudioSession> session, dispatch::Executor& queue)
      : session(std::move(session)), queue(queue), pid(std::to_string(::getpid())) {}

  void connected(pa_context* context) override {
    // Unlike the call monitor, nothing is posted when the listing ends; it only sets following.
    initialListsPending = 2;
    pa_operation_unref(pa_context_get_sink_info_list(context, &Core::initialSinks, this));
    pa_operation_unref(pa_context_get_sink_input_info_list(context, &Core::initialStreams, this));
  }

  void disconnected() override { following = false; }

  void changed(pa_context* context, pa_subscription_event_type_t event, uint32_t index) override {
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
      // Recorded so that a later sinkGone can still describe the sink.
      if (removed) follower.sinkRemoved(index);
      else pa_operation_unref(pa_context_get_sink_info_by_index(context, index, &Core::sinkListed, this));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if (removed) follower.streamRemoved(index);
      else pa_operation_unref(pa_context_get_sink_input_info(context, index, &Core::streamListed, this));
    }
  }

  static void sinkListed(pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (!eol && info) static_cast<Core*>(self)->sinkSeen(*info);
  }
  static void streamListed(pa_context* context, const pa_sink_input_info* info, int eol, void* self) {
    if (!eol && info) static_cast<Core*>(self)->streamSeen(context, *info);
  }
  static void initialSinks(pa_context* context, const pa_sink_info* info, int eol, void* self) {
    sinkListed(context, info, eol, self);
    if (eol) static_cast<Core*>(self)->initialListDone();
  }
  static void initialStreams(pa_context* context, const pa_sink_input_info* info, int eol, void* self) {
    streamListed(context, info, eol, self);
    if (eol) static_cast<Core*>(self)->initialListDone();
  }
  void initialListDone() {
    // Following becomes true only when both initial lists have ended.
    if (--initialListsPending == 0) following = true;
  }

  void sinkSeen(const pa_sink_info& info) {
    // A missing name, description or active port gives an empty string, and a missing port gives
    // type 0.
    SinkDescription now{info.name ? info.name : "",
                        info.description ? info.description : "",
                        property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR),
                        property(info.proplist, PA_PROP_DEVICE_BUS),
                        info.active_port && info.active_port->name ? info.active_port->name : "",
                        info.active_port ? int(info.active_port->type) : 0};
    std::vector<std::string> unavailable;
    // Collects the names of the ports that report themselves not available.
    for (uint32_t i = 0; i < info.n_ports; ++i)
      if (info.ports[i]->available == PA_PORT_AVAILABLE_NO && info.ports[i]->name)
        unavailable.push_back(info.ports[i]->name);
    if (auto lost = follower.sinkSeen(info.index, std::move(now), unavailable)) post(*lost);
  }

  void streamSeen(pa_context* context, const pa_sink_input_info& info) {
    // Streams of other processes are skipped, and so are streams without the property, since an
    // empty string never equals the id.
    if (property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) != pid) return;
    auto previous = follower.streamSeen(info.index, info.sink);
    if (!previous) return;
    // Moved: by the user (the old sink is still there), or because the old sink went away.
    SinkCheck& check = sinkChecks.emplace_back(SinkCheck{this, *previous});
    pa_operation_unref(pa_context_get_sink_info_by_index(
        context, *previous,
        +[](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* check = static_cast<SinkCheck*>(data);
          // The sink still exists, so the user moved the stream. The end-of-list call that follows
          // removes the check.
          if (info) return;  // still there
          Core* core = check->core;
          // A negative eol is the failed lookup, which is how a missing index answers.
          if (eol < 0)
            if (auto lost = core->follower.sinkGone(check->sink)) core->post(*lost);
          // Found by address; the check is not used after this.
          core->sinkChecks.remove_if([check](const SinkCheck& c) { return &c == check; });
        },
        &check));
  }

  void post(const SinkDescription& sink) {
    // The route has an empty first part and the lost sink's port as the only entry in its second.
    queue.async([session = session, route = AudioRouteDescription{{}, {outputPortOf(sink)}}] {
      session->postRouteChange(AudioSession::oldDeviceUnavailable, route);
    });
  }

  const std::shared_ptr<AudioSession> session;
  dispatch::Executor& queue;
  const std::string pid;
  // Atomic because isFollowing reads it from other threads.
  std::atomic<bool> following{false};
  int initialListsPending = 0;
  RouteFollower follower;
  // A moved stream's old sink, asked after until the answer comes; a connection that closes
  // first answers none, so they are held here rather than by their callbacks.
  struct SinkCheck {
    Core* core;
    uint32_t sink;
  };
  // Held here so that each check's data lives until its answer comes.
  std::list<SinkCheck> sinkChecks;
  // Last: it goes first, and no callback runs after that.
  SoundServerConnection connection{pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT),
                                   *this};
};

SoundServerRoutes::SoundServerRoutes(std::shared_ptr<AudioSession> session, dispatch::Executor& notificationQueue)
    : core_(std::make_unique<Core>(std::move(session), notificationQueue)) {}

SoundServerRoutes::~SoundServerRoutes() = default;

bool SoundServerRoutes::isFollowing() const { return core_->following; }

}  // namespace ltv::media
