#include "platform/media/session/SoundServerRoutes.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>

#include <pulse/pulseaudio.h>

#include "platform/media/DesktopConnections.hpp"

namespace ltv::media {

namespace {

std::atomic<bool> loggedNoServer{false};

bool contains(std::string text, const char* part) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text.find(part) != std::string::npos;
}

std::string property(pa_proplist* properties, const char* key) {
  const char* value = pa_proplist_gets(properties, key);
  return value ? value : "";
}

}  // namespace

AudioPortDescription outputPortOf(const SinkDescription& sink) {
  const std::string name = sink.description.empty() ? sink.name : sink.description;
  // A wireless device is never counted as wired headphones, whatever it calls itself.
  if (sink.bus == "bluetooth" || sink.activePortType == PA_DEVICE_PORT_TYPE_BLUETOOTH)
    return {AudioPortType::bluetoothA2DP, name};
  if (sink.formFactor == "headphone" || sink.formFactor == "headset" ||
      sink.activePortType == PA_DEVICE_PORT_TYPE_HEADPHONES || sink.activePortType == PA_DEVICE_PORT_TYPE_HEADSET ||
      contains(sink.activePort, "headphone"))
    return {AudioPortType::headphones, name};
  if (sink.activePortType == PA_DEVICE_PORT_TYPE_HDMI || sink.formFactor == "tv" || contains(sink.activePort, "hdmi"))
    return {AudioPortType::hdmi, name};
  if (sink.formFactor == "speaker" || sink.formFactor == "internal" || sink.activePortType == PA_DEVICE_PORT_TYPE_SPEAKER ||
      contains(sink.activePort, "speaker"))
    return {AudioPortType::builtInSpeaker, name};
  return {AudioPortType::lineOut, name};
}

// Lives on the library's thread: every member below the lock is touched only from its
// callbacks, or with the threaded main loop locked.
struct SoundServerRoutes::Core {
  Core(std::shared_ptr<AudioSession> session, dispatch::Executor& queue)
      : session(std::move(session)), queue(queue), pid(std::to_string(::getpid())) {
    mainloop = pa_threaded_mainloop_new();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Lyretomevault route monitor");
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop), "Lyretomevault", properties);
    pa_proplist_free(properties);
    pa_context_set_state_callback(context, +[](pa_context*, void* self) { static_cast<Core*>(self)->stateChanged(); }, this);
    pa_context_set_subscribe_callback(
        context,
        +[](pa_context*, pa_subscription_event_type_t event, uint32_t index, void* self) {
          static_cast<Core*>(self)->changed(event, index);
        },
        this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      noServer();
      return;
    }
    pa_threaded_mainloop_start(mainloop);
  }

  ~Core() {
    pa_threaded_mainloop_lock(mainloop);
    pa_context_disconnect(context);
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_context_unref(context);
    pa_threaded_mainloop_free(mainloop);
  }

  void noServer() {
    following = false;
    logOnce(loggedNoServer, "AudioSession",
            std::string("Audio session: no sound server (") + pa_strerror(pa_context_errno(context)) +
                "); route changes are not reported");
  }

  void stateChanged() {
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        pa_operation_unref(pa_context_subscribe(
            context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT), nullptr, nullptr));
        initialListsPending = 2;
        pa_operation_unref(pa_context_get_sink_info_list(context, &Core::initialSinks, this));
        pa_operation_unref(pa_context_get_sink_input_info_list(context, &Core::initialStreams, this));
        break;
      }
      case PA_CONTEXT_FAILED:
        noServer();
        break;
      case PA_CONTEXT_TERMINATED:
        following = false;
        break;
      default:
        break;
    }
  }

  void changed(pa_subscription_event_type_t event, uint32_t index) {
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // Kept: the streams that played on it are moved before its removal is announced, and
        // the answer about their move comes after.
        if (auto found = sinks.find(index); found != sinks.end()) {
          removedSinks[index] = found->second;
          sinks.erase(found);
        }
      } else {
        pa_operation_unref(pa_context_get_sink_info_by_index(context, index, &Core::sinkListed, this));
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE)
        streams.erase(index);
      else
        pa_operation_unref(pa_context_get_sink_input_info(context, index, &Core::streamListed, this));
    }
  }

  static void sinkListed(pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (!eol && info) static_cast<Core*>(self)->sinkSeen(*info);
  }
  static void streamListed(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    if (!eol && info) static_cast<Core*>(self)->streamSeen(*info);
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
    if (--initialListsPending == 0) following = true;
  }

  void sinkSeen(const pa_sink_info& info) {
    SinkDescription now{info.name ? info.name : "",
                        info.description ? info.description : "",
                        property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR),
                        property(info.proplist, PA_PROP_DEVICE_BUS),
                        info.active_port && info.active_port->name ? info.active_port->name : "",
                        info.active_port ? int(info.active_port->type) : 0};
    auto before = sinks.find(info.index);
    if (before != sinks.end() && !before->second.activePort.empty() && before->second.activePort != now.activePort) {
      // The server left a port that was unplugged (the sink stays, its output changed).
      for (uint32_t i = 0; i < info.n_ports; ++i)
        if (info.ports[i]->name == before->second.activePort && info.ports[i]->available == PA_PORT_AVAILABLE_NO &&
            playsOn(info.index))
          post(before->second);
    }
    sinks[info.index] = std::move(now);
  }

  void streamSeen(const pa_sink_input_info& info) {
    if (property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) != pid) return;
    auto [stream, added] = streams.try_emplace(info.index, info.sink);
    if (added || stream->second == info.sink) return;
    const uint32_t previous = std::exchange(stream->second, info.sink);
    // Moved: by the user (the old sink is still there), or because the old sink went away.
    auto check = new std::pair<Core*, uint32_t>(this, previous);
    pa_operation_unref(pa_context_get_sink_info_by_index(
        context, previous,
        +[](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto [core, previous] = *static_cast<std::pair<Core*, uint32_t>*>(data);
          if (info) return;  // still there
          if (eol < 0) core->sinkGone(previous);
          delete static_cast<std::pair<Core*, uint32_t>*>(data);
        },
        check));
  }

  void sinkGone(uint32_t index) {
    if (!reported.insert(index).second) return;  // several streams moved off the same sink
    auto found = removedSinks.find(index);
    if (found != removedSinks.end()) return post(found->second);
    if (auto known = sinks.find(index); known != sinks.end()) post(known->second);
  }

  bool playsOn(uint32_t sink) const {
    return std::any_of(streams.begin(), streams.end(), [&](const auto& stream) { return stream.second == sink; });
  }

  void post(const SinkDescription& sink) {
    queue.async([session = session, route = AudioRouteDescription{{}, {outputPortOf(sink)}}] {
      session->postRouteChange(AudioSession::oldDeviceUnavailable, route);
    });
  }

  const std::shared_ptr<AudioSession> session;
  dispatch::Executor& queue;
  const std::string pid;
  std::atomic<bool> following{false};
  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  int initialListsPending = 0;
  std::map<uint32_t, SinkDescription> sinks;
  std::map<uint32_t, SinkDescription> removedSinks;
  std::set<uint32_t> reported;
  std::map<uint32_t, uint32_t> streams;  // this process's streams and the sink each plays on
};

SoundServerRoutes::SoundServerRoutes(std::shared_ptr<AudioSession> session, dispatch::Executor& notificationQueue)
    : core_(std::make_unique<Core>(std::move(session), notificationQueue)) {}

SoundServerRoutes::~SoundServerRoutes() = default;

bool SoundServerRoutes::isFollowing() const { return core_->following; }

}  // namespace ltv::media
