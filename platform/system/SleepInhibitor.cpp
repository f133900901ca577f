/*
 * Takes a "delay" sleep inhibitor from logind and hands back its file descriptor, or -1. systemBus
 * keeps one private system-bus connection and opens a new one once the old one has closed;
 * takeSleepInhibitor calls Manager.Inhibit on it and takes the descriptor out of the reply's fd
 * list. Each kind of failure, a missing logind or a refusal, is logged once per process.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/system/ApplicationServices.hpp"
#include "platform/system/SystemBusModule.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::sys {
namespace {

// Bounds the blocking Inhibit call, so an unanswering logind holds the caller for at most three
// seconds.
constexpr int kCallTimeoutMs = 3000;

// exchange returns the flag's old value, so only the first call with a given flag writes, even
// when threads race.
void logOnce(std::atomic<bool>& done, const std::string& line) {
  if (done.exchange(true)) return;
  UnifiedLog(bundleIdentifier().value_or("LTV"), "BackgroundTask").write(LogLevel::Default, line, false);
}

// One connection to the system bus, made again when it was lost (logind or the bus restarted).
// Not GLib's shared one: that one stays closed for good once its bus went away.
GDBusConnection* systemBus() {
  static std::mutex mutex;
  static GDBusConnection* connection = nullptr;
  std::lock_guard lock(mutex);
  // A connection closed by a restarted bus is dropped here, so the block below opens a fresh one
  // instead of every later call failing on the dead one.
  if (connection && g_dbus_connection_is_closed(connection)) g_clear_object(&connection);
  if (!connection) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!address) return nullptr;
    // MESSAGE_BUS_CONNECTION makes GIO register with the bus, which is needed before it can call a
    // well-known name such as logind's.
    connection =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection) return nullptr;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
  }
  // The caller gets its own reference and unrefs it; the static keeps another.
  return G_DBUS_CONNECTION(g_object_ref(connection));
}

// Separate flags, so a missing logind and a refusal each get their one line.
std::atomic<bool> noLogindLogged{false};
std::atomic<bool> refusedLogged{false};

}  // namespace

int takeSleepInhibitor(const std::string& why) {
  GDBusConnection* bus = systemBus();
  if (!bus) {
    logOnce(noLogindLogged, "no logind; background tasks cannot hold off suspend");
    return -1;
  }
  const std::string who = bundleIdentifier().value_or("LTV");
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", who.c_str(), why.c_str(), "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
    if (absent) logOnce(noLogindLogged, "no logind; background tasks cannot hold off suspend");
    else logOnce(refusedLogged, std::string("logind refused to hold off suspend: ") + error->message);
    g_error_free(error);
    return -1;
  }
  gint32 handle = -1;
  g_variant_get(reply, "(h)", &handle);
  g_variant_unref(reply);
  int fd = -1;
  // The handle is an index into the reply's fd list and is checked against its length;
  // g_unix_fd_list_get returns a duplicate, so the descriptor outlives the list unreffed below and
  // the caller owns it.
  if (fds && handle >= 0 && handle < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, handle, nullptr);
  if (fds) g_object_unref(fds);
  return fd;
}

}  // namespace ltv::sys
