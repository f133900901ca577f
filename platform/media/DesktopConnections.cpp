/*
 * Opens a new D-Bus connection to the session or system bus, looking up the bus address at call
 * time. Also writes a log line at most once per flag.
 */
#include "platform/media/DesktopConnections.hpp"

#include <gio/gio.h>

#include "platform/system/ApplicationServices.hpp"
#include "platform/system/UnifiedLog.hpp"

namespace ltv::media {

GDBusConnection* openBusConnection(bool systemBus, std::string& why) {
  GError* error = nullptr;
  GDBusConnection* connection = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(systemBus ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    // Authenticates as a client and registers with the bus as a message-bus connection. The result
    // is a new connection rather than one shared with other code.
    connection =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    g_free(address);
  }
  if (connection) {
    // Keeps the process running if the bus closes this connection.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
  } else {
    // When there is no error to report, the reason given is "no address".
    why = error ? error->message : "no address";
  }
  g_clear_error(&error);
  return connection;
}

void logOnce(std::atomic<bool>& logged, const char* category, const std::string& line) {
  // exchange sets the flag and returns its old value. Of several concurrent callers, only the
  // first writes.
  if (logged.exchange(true)) return;
  sys::UnifiedLog(sys::bundleIdentifier().value_or("LTV"), category).write(sys::LogLevel::Default, line, false);
}

}  // namespace ltv::media
