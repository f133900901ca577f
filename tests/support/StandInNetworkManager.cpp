#include "tests/support/StandInNetworkManager.hpp"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ltv::test {
namespace {

constexpr const char* kName = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="State" type="u" access="read"/>
    <property name="Connectivity" type="u" access="read"/>
    <property name="Metered" type="u" access="read"/>
  </interface>
</node>)";

}  // namespace

struct StandInNetworkManager::Impl {
  std::mutex mutex;
  std::uint32_t state = connectedGlobal;
  std::uint32_t connectivity = full;
  std::uint32_t metered = meteredNo;

  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::thread thread;

  std::uint32_t read(const char* property) {
    std::lock_guard lock(mutex);
    const std::string name = property;
    if (name == "State") return state;
    if (name == "Connectivity") return connectivity;
    return metered;
  }

  void announce(GVariantBuilder* changed) {
    g_dbus_connection_emit_signal(connection, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.NetworkManager", changed, nullptr),
                                  nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  // On the loop's thread: the properties' calls are served in the context they were registered in.
  void serve(const std::string& address, std::promise<void>& started) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection) {
      node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{
          nullptr,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
              gpointer self) -> GVariant* { return g_variant_new_uint32(static_cast<Impl*>(self)->read(property)); },
          nullptr,
          {}};
      registration =
          g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, this, nullptr, &error);
    }
    GVariant* owned = registration == 0 ? nullptr
                                        : g_dbus_connection_call_sync(
                                              connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) {
      const std::string why = error ? error->message : "no connection";
      if (error) g_error_free(error);
      started.set_exception(std::make_exception_ptr(std::runtime_error("stand-in NetworkManager: " + why)));
      g_main_context_pop_thread_default(context);
      return;
    }
    g_variant_unref(owned);
    started.set_value();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }
};

StandInNetworkManager::StandInNetworkManager(const std::string& busAddress) : impl_(std::make_unique<Impl>()) {
  std::promise<void> started;
  auto ready = started.get_future();
  impl_->thread = std::thread([this, busAddress, &started] { impl_->serve(busAddress, started); });
  try {
    ready.get();
  } catch (...) {
    impl_->thread.join();
    throw;
  }
}

StandInNetworkManager::~StandInNetworkManager() {
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  if (impl_->registration) g_dbus_connection_unregister_object(impl_->connection, impl_->registration);
  if (impl_->connection) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void StandInNetworkManager::setMetered(bool metered) {
  const std::uint32_t value = metered ? meteredYes : meteredNo;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->metered = value;
  }
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Metered", g_variant_new_uint32(value));
  impl_->announce(&changed);
}

void StandInNetworkManager::setConnectivity(State state, Connectivity connectivity) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->state = state;
    impl_->connectivity = connectivity;
  }
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "State", g_variant_new_uint32(state));
  g_variant_builder_add(&changed, "{sv}", "Connectivity", g_variant_new_uint32(connectivity));
  impl_->announce(&changed);
}

void keepProcessWhenSystemBusCloses() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
}

}  // namespace ltv::test
