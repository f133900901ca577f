#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/system/SystemBusModule.hpp"

namespace ltv::sys {
namespace {

NetworkPath pathOf(GNetworkMonitor* monitor) {
  const GNetworkConnectivity connectivity = g_network_monitor_get_connectivity(monitor);
  return {
      .isExpensive = g_network_monitor_get_network_metered(monitor) != FALSE,
      .isConstrained = connectivity == G_NETWORK_CONNECTIVITY_LOCAL || connectivity == G_NETWORK_CONNECTIVITY_LIMITED};
}

// GIO's monitor is one per process and signals on the main context it was made in, so it lives
// on a GLib loop of its own for the rest of the process. Listeners are called on that loop, under
// the lock, so that none is called after it has been removed.
class NetworkWatch {
 public:
  using Listener = std::function<void(const NetworkPath&)>;

  static NetworkWatch& shared() {
    static NetworkWatch* watch = new NetworkWatch;  // its thread never ends
    return *watch;
  }

  NetworkPath path() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return isReady_; });
    return path_;
  }

  // Called with the path as soon as GIO has one, then after each change.
  std::uint64_t subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++lastId_;
    if (isReady_) listener(path_);
    listeners_.emplace(id, std::move(listener));
    return id;
  }

  void unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }

 private:
  NetworkWatch() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    context_ = context;
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    const auto networkChanged = G_CALLBACK(
        +[](GNetworkMonitor*, gboolean, gpointer self) { static_cast<NetworkWatch*>(self)->scheduleReport(); });
    const auto propertyChanged =
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<NetworkWatch*>(self)->scheduleReport(); });
    // One change of the connection often comes as several signals; they make one report.
    g_signal_connect(monitor, "network-changed", networkChanged, this);
    g_signal_connect(monitor, "notify::network-metered", propertyChanged, this);
    g_signal_connect(monitor, "notify::connectivity", propertyChanged, this);
    monitor_ = monitor;
    report();
    g_main_loop_run(g_main_loop_new(context, FALSE));
  }

  // On the loop.
  void scheduleReport() {
    if (reportScheduled_) return;
    reportScheduled_ = true;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer self) -> gboolean {
          static_cast<NetworkWatch*>(self)->report();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, context_);
    g_source_unref(idle);
  }

  void report() {
    reportScheduled_ = false;
    const NetworkPath path = pathOf(monitor_);
    std::lock_guard lock(mutex_);
    path_ = path;
    isReady_ = true;
    ready_.notify_all();
    for (const auto& [id, listener] : listeners_) listener(path);
  }

  GMainContext* context_ = nullptr;
  GNetworkMonitor* monitor_ = nullptr;
  bool reportScheduled_ = false;  // on the loop

  std::mutex mutex_;
  std::condition_variable ready_;
  bool isReady_ = false;
  NetworkPath path_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t lastId_ = 0;
};

}  // namespace

NetworkPath networkPath() { return NetworkWatch::shared().path(); }

std::uint64_t subscribeToNetworkPath(std::function<void(const NetworkPath&)> listener) {
  return NetworkWatch::shared().subscribe(std::move(listener));
}

void unsubscribeFromNetworkPath(std::uint64_t subscription) { NetworkWatch::shared().unsubscribe(subscription); }

}  // namespace ltv::sys
