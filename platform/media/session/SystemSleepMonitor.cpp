/*
 * Reports the system going to sleep to the audio session. Core runs a GLib loop thread and gives
 * it connect and disconnect to run. connect opens the system bus and subscribes to logind's
 * PrepareForSleep. A true argument posts interruptionBegan with the appWasSuspended reason on the
 * queue. listening becomes true only after a call to the bus has come back. The destructor stops
 * the loop before the Core goes.
 */
#include "platform/media/session/SystemSleepMonitor.hpp"

#include <atomic>

#include <gio/gio.h>

#include "platform/media/DesktopConnections.hpp"
#include "platform/media/GLibLoopThread.hpp"

namespace ltv::media {

namespace {
// Shared by every monitor in the process, so only the first failure is logged.
std::atomic<bool> loggedNoSystemBus{false};
}

struct SystemSleepMonitor::Core {
  Core(std::shared_ptr<AudioSession> session, dispatch::Executor& queue) : session(std::move(session)), queue(queue) {
    // Created in the body, after session and queue are set, since connect and its callback use
    // them.
    loop = std::make_unique<GLibLoopThread>([this] { return connect(); }, [this] { disconnect(); });
  }

  bool connect() {
    std::string why;
    connection = openBusConnection(true, why);
    if (!connection) {
      logOnce(loggedNoSystemBus, "AudioSession",
              "Audio session: no system bus (" + why + "); the system's sleep is not reported");
      // listening stays false.
      return false;
    }
    subscription = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer self) {
          // A signal with any other signature is ignored.
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
          gboolean sleeping = FALSE;
          g_variant_get(parameters, "(b)", &sleeping);
          // PrepareForSleep(false), sent on waking, posts nothing.
          if (sleeping) static_cast<Core*>(self)->suspended();
        },
        this, nullptr);
    // The match rule is in place once a call to the bus has come back.
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Only the reply's arrival matters; a failed call answers null, and listening is still set.
    if (reply) g_variant_unref(reply);
    listening = true;
    return true;
  }

  void suspended() {
    queue.async([session = session] {
      session->postInterruption(AudioSession::interruptionBegan, std::nullopt, AudioSession::appWasSuspended);
    });
  }

  void disconnect() {
    // Cleared first, so isListening stops answering true before the connection is torn down.
    listening = false;
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }

  const std::shared_ptr<AudioSession> session;
  dispatch::Executor& queue;
  std::atomic<bool> listening{false};
  GDBusConnection* connection = nullptr;  // the loop's thread only
  guint subscription = 0;
  std::unique_ptr<GLibLoopThread> loop;
};

SystemSleepMonitor::SystemSleepMonitor(std::shared_ptr<AudioSession> session, dispatch::Executor& notificationQueue)
    : core_(std::make_unique<Core>(std::move(session), notificationQueue)) {}

// Stopped here, while the Core that its callbacks use still exists.
SystemSleepMonitor::~SystemSleepMonitor() { core_->loop->stop(); }

bool SystemSleepMonitor::isListening() const { return core_->listening; }

}  // namespace ltv::media
