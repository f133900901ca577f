/*
 * Routes clients' call messages to registered plug-ins and sends their answers back. receive
 * parses a message, finds the plug-in by its JavaScript name and queues the call on that plug-in's
 * own serial queue, or answers at once when parsing or lookup fails. Two records track calls: a
 * count of queued calls, in total and per client, which drain and waitForRoom wait on; and a map
 * of unanswered calls by arrival serial, which answerOutstandingCalls rejects once its time limit
 * passes. Listener methods are kept by the bridge itself in the client registry instead of
 * reaching the plug-in.
 */
#include "platform/shell/Bridge.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <variant>

#include "platform/dispatch/Mutex.hpp"
#include "platform/foundation/Memory.hpp"
#include "platform/shell/ClientRegistry.hpp"
#include "platform/shell/Protocol.hpp"

namespace ltv::shell {

namespace {

// Each plug-in gets its own serial queue, created at registration and dropped with the bridge.
struct Registration {
  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<dispatch::SerialQueue> queue;
};

// These three methods never reach the plug-in's handle; every plug-in has them through the bridge.
bool isListenerMethod(const std::string& method) {
  return method == "addListener" || method == "removeListener" || method == "removeAllListeners";
}

// The listener methods every plug-in has, kept per client.
void handleListenerMethod(ClientRegistry& clients, const Client& client, Plugin& plugin, PluginCall& call) {
  const std::string& method = call.methodName();
  if (method == "removeAllListeners") {
    clients.removeAllListeners(client, plugin);
    call.resolve();
    return;
  }
  // Both addListener and removeListener need the event name; without it the registry is left as it
  // was.
  auto eventName = call.getString("eventName");
  if (!eventName) {
    call.reject("eventName is missing or not text");
    return;
  }
  if (method == "addListener") {
    clients.addListener(client, plugin, *eventName);
    // Told only after the registry holds the listener, so the plug-in already sees it as listened
    // to.
    plugin.didAddListener(*eventName);
  } else {
    clients.removeListener(client, plugin, *eventName);
  }
  call.resolve();
}

// The calls received and not answered yet, by their order of arrival.
struct OutstandingCalls {
  dispatch::Mutex mutex;
  std::condition_variable changed;
  // Serials only grow, so the map lists the calls oldest first.
  std::uint64_t next LTV_GUARDED_BY(mutex) = 0;
  std::map<std::uint64_t, PluginCall> calls LTV_GUARDED_BY(mutex);

  std::uint64_t reserve() {
    dispatch::Lock lock(mutex);
    return next++;
  }
  void add(std::uint64_t serial, const PluginCall& call) {
    dispatch::Lock lock(mutex);
    calls.emplace(serial, call);
  }
  // Notified after the lock is let go; answerOutstandingCalls wakes to check whether the map is
  // empty.
  void answered(std::uint64_t serial) {
    {
      dispatch::Lock lock(mutex);
      calls.erase(serial);
    }
    changed.notify_all();
  }
};

}  // namespace

struct Bridge::State {
  mutable dispatch::Mutex pluginsMutex;
  std::vector<Registration> registrations LTV_GUARDED_BY(pluginsMutex);
  ClientRegistry clients;

  dispatch::Mutex pendingMutex;
  std::condition_variable_any pendingChanged;
  std::size_t pending LTV_GUARDED_BY(pendingMutex) = 0;
  // An entry goes once its count drops to zero, so a client without an entry has nothing queued.
  std::map<const Client*, std::size_t> pendingByClient LTV_GUARDED_BY(pendingMutex);

  // Held weakly by the answers, which may come after the bridge is gone.
  std::shared_ptr<OutstandingCalls> outstanding = std::make_shared<OutstandingCalls>();

  // Plug-ins and their queues stay put until the bridge goes, so the pointers outlive the lock.
  std::pair<Plugin*, dispatch::SerialQueue*> find(const std::string& jsName) const {
    dispatch::Lock lock(pluginsMutex);
    auto found = std::find_if(registrations.begin(), registrations.end(),
                              [&](const Registration& r) { return r.plugin->jsName() == jsName; });
    if (found == registrations.end()) return {nullptr, nullptr};
    return {found->plugin.get(), found->queue.get()};
  }

  // Counted before the run is queued, so a drain cannot see zero while the call still waits on its
  // queue.
  void callQueued(const Client* client) {
    dispatch::Lock lock(pendingMutex);
    ++pending;
    ++pendingByClient[client];
  }

  // Notified under the lock: once a drain sees the last call ran, the bridge may be destroyed.
  void callRan(const Client* client) {
    dispatch::Lock lock(pendingMutex);
    --pending;
    auto count = pendingByClient.find(client);
    // The entry exists because callQueued made it for the same client pointer.
    if (--count->second == 0) pendingByClient.erase(count);
    pendingChanged.notify_all();
  }
};

Bridge::Bridge() : state_(std::make_unique<State>()) {}

// Draining first means no queued run still reaches a plug-in or this state; then each plug-in
// loses its bridge pointer and its queue goes before the plug-in itself, which is destroyed with
// the local vector.
Bridge::~Bridge() {
  drain();
  std::vector<Registration> registrations;
  {
    dispatch::Lock lock(state_->pluginsMutex);
    registrations.swap(state_->registrations);
  }
  for (auto& registration : registrations) {
    registration.plugin->bridge_ = nullptr;
    registration.queue.reset();
  }
}

void Bridge::registerPluginInstance(std::unique_ptr<Plugin> plugin) {
  if (!plugin) throw std::invalid_argument("no plug-in to register");
  Plugin* registered = plugin.get();
  {
    dispatch::Lock lock(state_->pluginsMutex);
    for (const auto& existing : state_->registrations) {
      // A duplicate name throws before anything changes, and the plug-in passed in is destroyed
      // with its pointer.
      if (existing.plugin->jsName() == plugin->jsName()) {
        throw std::invalid_argument("a plug-in named " + plugin->jsName() + " is already registered");
      }
    }
    auto queue = std::make_unique<dispatch::SerialQueue>(plugin->identifier());
    registered->bridge_ = this;
    state_->registrations.push_back(Registration{.plugin = std::move(plugin), .queue = std::move(queue)});
  }
  // Runs after the lock is let go, with the plug-in already registered and findable.
  registered->load();
}

Plugin* Bridge::plugin(const std::string& jsName) const { return state_->find(jsName).first; }

std::vector<Plugin*> Bridge::plugins() const {
  dispatch::Lock lock(state_->pluginsMutex);
  std::vector<Plugin*> all;
  for (const auto& registration : state_->registrations) all.push_back(registration.plugin.get());
  return all;
}

void Bridge::connect(const std::shared_ptr<Client>& client) { state_->clients.connect(client); }

void Bridge::disconnect(const std::shared_ptr<Client>& client) { state_->clients.disconnect(*client); }

std::size_t Bridge::clientCount() const { return state_->clients.count(); }

void Bridge::receive(const std::shared_ptr<Client>& client, const std::string& message, Handover handover) {
  // A message that does not parse gets its reply at once, before any serial is reserved or any
  // count is raised.
  auto parsed = parseCall(message);
  if (auto* bad = std::get_if<BadMessage>(&parsed)) {
    client->send(badMessageReply(*bad));
    return;
  }
  auto& request = std::get<CallRequest>(parsed);
  state_->clients.connect(client);

  // Holding the client weakly lets a connection go away while its calls are still queued.
  std::weak_ptr<Client> weakClient = client;
  // Reserved before the answer callback is built, because the callback carries the serial to
  // forget the call.
  const std::uint64_t serial = state_->outstanding->reserve();
  std::weak_ptr<OutstandingCalls> outstanding = state_->outstanding;
  auto respond = [weakClient, id = request.id, serial, outstanding](CallAnswer answer) {
    if (auto receiver = weakClient.lock()) {
      std::string message = answerMessage(id, std::move(answer));
      // The size is read before the message is moved into send; a large one prompts a memory
      // release after sending.
      const bool large = message.size() >= worthReleasingBytes;
      receiver->send(std::move(message));
      if (large) releaseFreedMemorySoon();
    }
    // Forgotten even when the client is gone; once the bridge is gone the weak pointer expires and
    // a late answer does nothing.
    if (auto calls = outstanding.lock()) calls->answered(serial);
  };

  auto [plugin, queue] = state_->find(request.plugin);
  if (plugin == nullptr) {
    // An unknown plug-in is answered here, never added to the outstanding calls nor counted as
    // pending.
    PluginCall(request.id, request.method, {}, respond)
        .unimplemented("plugin " + request.plugin + " is not implemented");
    return;
  }

  PluginCall call(request.id, request.method, std::move(request.options), std::move(respond));
  // Recorded before queuing, so answerOutstandingCalls can also reject a call still waiting on its
  // queue.
  state_->outstanding->add(serial, call);
  State* state = state_.get();
  const Client* caller = client.get();
  state->callQueued(caller);
  auto run = [state, plugin = plugin, weakClient, caller, call]() mutable {
    try {
      if (!isListenerMethod(call.methodName())) {
        plugin->handle(call);
      } else if (auto receiver = weakClient.lock()) {
        handleListenerMethod(state->clients, *receiver, *plugin, call);
      }
    } catch (const std::exception& error) {
      // A throwing handler must not take its plug-in's queue down with it.
      call.reject(error.what());
    } catch (...) {
      call.reject("the plug-in failed");
    }
    // Reached whether the handler answered, rejected or threw, so the count always drops once per
    // queued call.
    state->callRan(caller);
  };
  // runHereIfIdle lets the queue run the call on this thread when it has nothing else; otherwise
  // it runs later on the queue.
  if (handover == Handover::runHereIfIdle) queue->asyncRunningHereIfIdle(std::move(run));
  else queue->async(std::move(run));
}

void Bridge::notifyListeners(const Plugin& plugin, const std::string& eventName, const Json& data) {
  // The message is built once and sent to each listening client; with no listeners nothing is
  // built.
  auto receivers = state_->clients.listeners(plugin, eventName);
  if (receivers.empty()) return;
  const std::string message = eventMessage(eventName, plugin.jsName(), data);
  for (const auto& receiver : receivers) receiver->send(message);
}

bool Bridge::hasListeners(const Plugin& plugin, const std::string& eventName) const {
  return state_->clients.isListenedTo(plugin, eventName);
}

void Bridge::drain() {
  dispatch::Lock lock(state_->pendingMutex);
  // Waits until no call is queued for any client; calls queued during the wait keep it waiting.
  state_->pendingChanged.wait(lock.native(), [&]() LTV_REQUIRES(state_->pendingMutex) { return state_->pending == 0; });
}

std::size_t Bridge::answerOutstandingCalls(std::chrono::milliseconds limit, const std::string& message) {
  auto& outstanding = *state_->outstanding;
  std::map<std::uint64_t, PluginCall> unanswered;
  {
    dispatch::Lock lock(outstanding.mutex);
    // Waits at most limit for every call to be answered; whatever is left is taken out in one
    // step, so each is rejected only here and only once, and the count returned is zero when all
    // were answered in time.
    outstanding.changed.wait_for(lock.native(), limit,
                                 [&]() LTV_REQUIRES(outstanding.mutex) { return outstanding.calls.empty(); });
    unanswered.swap(outstanding.calls);
  }
  // Outside the lock: a rejection's answer takes it to forget the call.
  for (auto& [serial, call] : unanswered) call.reject(message);
  return unanswered.size();
}

bool Bridge::waitForRoom(const Client& client, std::size_t limit, std::stop_token stop) {
  dispatch::Lock lock(state_->pendingMutex);
  // True once the client has fewer than limit calls queued, false when stop is asked first: with
  // limit 4 and 4 queued, it waits until one of them runs.
  return state_->pendingChanged.wait(lock.native(), stop, [&]() LTV_REQUIRES(state_->pendingMutex) {
    auto count = state_->pendingByClient.find(&client);
    return count == state_->pendingByClient.end() || count->second < limit;
  });
}

}  // namespace ltv::shell
