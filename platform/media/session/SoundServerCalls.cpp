/*
 * Tells the audio session whether a call is on, judged from the sound server's streams and
 * modules. Core keeps two sets: uncorked streams with a communication role, and loaded
 * module-role-cork modules. A call is on when the first set has entries and the second is empty,
 * and decide posts callChanged on the queue only when that answer changes. On connecting, both
 * lists are requested and decide waits until both have ended. After that, removals erase from a
 * set directly, while new or changed entries are fetched again by index.
 */
#include "platform/media/session/SoundServerCalls.hpp"

#include <strings.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "platform/media/session/SoundServerConnection.hpp"

namespace ltv::media {

namespace {

// PulseAudio's name for it, and PipeWire's.
bool isCommunicationRole(const char* role) {
  // A stream with no media.role property is not a call. The comparison ignores case.
  return role && (::strcasecmp(role, "phone") == 0 || ::strcasecmp(role, "communication") == 0);
}

// Compared in full with a module's name.
constexpr const char* kRoleCork = "module-role-cork";

}  // namespace

// Every member below the flag is touched only from the connection's callbacks.
struct SoundServerCalls::Core : SoundServerConnection::Client {
  // The connection is declared last, so it is built after the other members and its callbacks find
  // them set.
  Core(std::shared_ptr<AudioSession> session, dispatch::Executor& queue) : session(std::move(session)), queue(queue) {}

  void connected(pa_context* context) override {
    // Set before both requests go out, so the two ends count down from a known value.
    initialListsPending = 2;
    // The answer arrives through the callback; the operation's own reference is dropped, since
    // nothing waits on it or cancels it.
    pa_operation_unref(pa_context_get_module_info_list(context, &Core::initialModules, this));
    pa_operation_unref(pa_context_get_sink_input_info_list(context, &Core::initialStreams, this));
  }

  // Only the flag changes; the sets and told keep their values.
  void disconnected() override { following = false; }

  void changed(pa_context* context, pa_subscription_event_type_t event, uint32_t index) override {
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    if (facility == PA_SUBSCRIPTION_EVENT_MODULE) {
      if (removed) {
        // Erasing an index that is not in the set does nothing. Unloading the last corking module
        // can turn an ongoing call into one to report.
        corkingModules.erase(index);
        decide();
      } else {
        // Fetched to learn the module's name.
        pa_operation_unref(pa_context_get_module_info(context, index, &Core::moduleListed, this));
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if (removed) {
        calls.erase(index);
        decide();
      } else {
        // Fetched because a change may alter the stream's role or its corked state.
        pa_operation_unref(pa_context_get_sink_input_info(context, index, &Core::streamListed, this));
      }
    }
  }

  static void moduleListed(pa_context*, const pa_module_info* info, int eol, void* self) {
    // A nonzero eol marks the end of a listing, or a failure, and carries no info.
    if (eol || !info) return;
    auto core = static_cast<Core*>(self);
    // A module with any other name is ignored, but decide still runs.
    if (info->name && std::string(info->name) == kRoleCork) core->corkingModules.insert(info->index);
    core->decide();
  }
  static void streamListed(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    if (eol || !info) return;
    auto core = static_cast<Core*>(self);
    // A corked call stream is taken out of the set, so a paused call counts as over. For example,
    // role "Phone" with corked 0 is added.
    if (isCommunicationRole(pa_proplist_gets(info->proplist, PA_PROP_MEDIA_ROLE)) && !info->corked)
      core->calls.insert(info->index);
    else core->calls.erase(info->index);
    core->decide();
  }
  static void initialModules(pa_context* context, const pa_module_info* info, int eol, void* self) {
    moduleListed(context, info, eol, self);
    // eol is nonzero on failure as well, so a failed listing still counts down.
    if (eol) static_cast<Core*>(self)->initialListDone();
  }
  static void initialStreams(pa_context* context, const pa_sink_input_info* info, int eol, void* self) {
    streamListed(context, info, eol, self);
    if (eol) static_cast<Core*>(self)->initialListDone();
  }
  void initialListDone() {
    // The first list to end brings the count to 1 and returns; the second brings it to 0.
    if (--initialListsPending > 0) return;
    following = true;
    decide();
  }

  void decide() {
    // Without this, a call stream listed before the module list ends could be reported while a
    // corking module is still to come.
    if (initialListsPending > 0) return;  // a corking module may still be listed
    // For example, calls {12} with no corking modules gives true; the same with corkingModules {4}
    // gives false.
    const bool ongoing = !calls.empty() && corkingModules.empty();
    // told starts false, so a start with no call posts nothing.
    if (ongoing == told) return;
    told = ongoing;
    // The shared pointer is captured by value, so the task holds the session itself.
    queue.async([session = session, ongoing] { session->callChanged(ongoing); });
  }

  const std::shared_ptr<AudioSession> session;
  dispatch::Executor& queue;
  // Atomic because isFollowing reads it from other threads.
  std::atomic<bool> following{false};
  int initialListsPending = 0;
  std::set<uint32_t> calls;           // streams of a communication role that play
  std::set<uint32_t> corkingModules;  // the server pauses the player's stream itself
  bool told = false;                  // what the session was told last
  // Last: it goes first, and no callback runs after that.
  SoundServerConnection connection{
      pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_MODULE), *this};
};

SoundServerCalls::SoundServerCalls(std::shared_ptr<AudioSession> session, dispatch::Executor& queue)
    : core_(std::make_unique<Core>(std::move(session), queue)) {}

SoundServerCalls::~SoundServerCalls() = default;

bool SoundServerCalls::isFollowing() const { return core_->following; }

}  // namespace ltv::media
