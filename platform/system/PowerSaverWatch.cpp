#include <gio/gio.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/system/SystemBusModule.hpp"

namespace ltv::sys {
namespace {

// The monitor's property changes arrive on the main context it was made in, so it lives on a
// loop of its own; readers see the value it last announced.
class PowerSaverWatch {
 public:
  PowerSaverWatch() {
    std::promise<void> started;
    auto ready = started.get_future();
    std::thread([this, &started] { run(started); }).detach();
    ready.wait();
  }
  bool enabled() const { return enabled_.load(); }

 private:
  void run(std::promise<void>& started) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // The monitor talks over GLib's shared system-bus connection, which by default ends the
    // process when the bus goes away (a restarted dbus): this process outlives its bus. The
    // reference is kept, so the monitor gets this very connection.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr))
      g_dbus_connection_set_exit_on_close(bus, FALSE);
    GPowerProfileMonitor* monitor = g_power_profile_monitor_dup_default();
    g_signal_connect(monitor, "notify::power-saver-enabled",
                     G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer self) {
                       static_cast<PowerSaverWatch*>(self)->enabled_ =
                           g_power_profile_monitor_get_power_saver_enabled(G_POWER_PROFILE_MONITOR(object));
                     }),
                     this);
    enabled_ = g_power_profile_monitor_get_power_saver_enabled(monitor);
    started.set_value();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);  // for the rest of the process
  }

  std::atomic<bool> enabled_{false};
};

}  // namespace

bool isPowerSaverEnabled() {
  static PowerSaverWatch watch;
  return watch.enabled();
}

}  // namespace ltv::sys
