/*
 * Serves one D-Bus object on a GLib thread of its own. The constructor starts that thread in `run`
 * and blocks on a promise until `run` reports whether it connected, registered the object and
 * became primary owner of the name; on a false report it joins and throws. `run` then runs the
 * loop until the destructor hands it a quit, and frees everything on that same thread. The emit
 * methods send through `connection_` from the caller's thread.
 */
#include "tests/support/StandInService.hpp"

#include <gio/gio.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace ltv::test {

// Defined here, so the header needs only a forward declaration of it.
struct StandInThread {
  std::thread thread;
};

namespace {

// `self` is `&definition_`, given as user data at registration; with no `call` set, every method
// gets UnknownMethod naming the method.
void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer self) {
  auto& definition = *static_cast<StandInService::Definition*>(self);
  if (definition.call) definition.call(method, parameters, invocation);
  else g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

// A null value with the error set makes GDBus answer UnknownProperty.
GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                        GError** error, gpointer self) {
  auto& definition = *static_cast<StandInService::Definition*>(self);
  GVariant* value = definition.property ? definition.property(property) : nullptr;
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

// No set_property handler is given.
const GDBusInterfaceVTable vtable = {onCall, onGetProperty, nullptr, {}};

}  // namespace

StandInService::StandInService(const std::string& busAddress, Definition definition)
    : definition_(std::move(definition)), thread_(std::make_unique<StandInThread>()) {
  // The lambda holds `started` by reference, which stays valid because the constructor waits on
  // `ready` and `run` reports only once.
  std::promise<bool> started;
  auto ready = started.get_future();
  thread_->thread =
      std::thread([this, busAddress, &started] { run(busAddress, [&](bool ok) { started.set_value(ok); }); });
  // Here `run` has already freed its resources without running the loop, so the join returns; the
  // destructor never runs after the throw.
  if (!ready.get()) {
    thread_->thread.join();
    throw std::runtime_error("the stand-in " + definition_.busName + " could not take its name");
  }
}

void StandInService::run(const std::string& busAddress, std::function<void(bool)> started) {
  context_ = g_main_context_new();
  // Pushed before the connection is made, so the object's callbacks are dispatched on this
  // thread's loop.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  bool ok = false;
  connection_ =
      g_dbus_connection_new_for_address_sync(busAddress.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  if (connection_) {
    // A closed bus then does not end the test process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(definition_.introspectionXml.c_str(), nullptr);
    // On unparsable XML `registration_` stays 0 and start fails; only the node's first interface
    // is registered.
    if (node) {
      registration_ = g_dbus_connection_register_object(connection_, definition_.objectPath.c_str(),
                                                        node->interfaces[0], &vtable, &definition_, nullptr, nullptr);
      g_dbus_node_info_unref(node);
    }
    // With no queueing, a name already owned gives a result other than 1 and start fails at once
    // instead of waiting.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", definition_.busName.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      ok = registration_ != 0 && result == 1;  // the primary owner
    }
  }
  // Reported before the loop runs, so the constructor returns as soon as the name is owned.
  started(ok);
  if (ok) g_main_loop_run(loop_);
  // Teardown runs on this thread after the loop stops or start fails: unregister, then close, then
  // release.
  if (connection_) {
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

// The quit is handed to the service's context, and the join waits until `run` has finished
// teardown.
StandInService::~StandInService() {
  g_main_context_invoke(
      context_,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_->thread.join();
}

// For example "ActiveProfile" with the string "power-saver" sends (interfaceName,
// {"ActiveProfile": <"power-saver">}, []), with no invalidated properties.
void StandInService::emitPropertyChanged(const std::string& property, GVariant* value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", property.c_str(), value);
  // A null destination broadcasts to every listener.
  g_dbus_connection_emit_signal(
      connection_, nullptr, definition_.objectPath.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
      g_variant_new("(sa{sv}@as)", definition_.interfaceName.c_str(), &changed, g_variant_new_strv(nullptr, 0)),
      nullptr);
}

// GDBus expects `parameters` to be a tuple or null.
void StandInService::emitSignal(const std::string& name, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, nullptr, definition_.objectPath.c_str(), definition_.interfaceName.c_str(),
                                name.c_str(), parameters, nullptr);
}

}  // namespace ltv::test
