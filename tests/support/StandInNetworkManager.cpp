/*
 * Publishes NetworkManager's State, Connectivity and Metered properties on a given bus. A client's
 * read takes the current field under mutex_, and each setter stores the new value and then
 * announces it through emitPropertyChanged outside the lock. keepProcessWhenSystemBusCloses turns
 * off GIO's exit-on-close for the shared system connection.
 */
#include "tests/support/StandInNetworkManager.hpp"

#include <gio/gio.h>

#include <utility>

namespace ltv::test {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="State" type="u" access="read"/>
    <property name="Connectivity" type="u" access="read"/>
    <property name="Metered" type="u" access="read"/>
  </interface>
</node>)";

}  // namespace

StandInNetworkManager::StandInNetworkManager(const std::string& busAddress)
    : service_(busAddress,
               {"org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                kIntrospection, nullptr, [this](const std::string& property) -> GVariant* {
                  std::lock_guard lock(mutex_);
                  if (property == "State") return g_variant_new_uint32(state_);
                  if (property == "Connectivity") return g_variant_new_uint32(connectivity_);
                  if (property == "Metered") return g_variant_new_uint32(metered_);
                  return nullptr;
                }}) {}

void StandInNetworkManager::setMetered(bool metered) {
  // Maps the bool to NetworkManager's numbers: true gives meteredYes (1) and false gives meteredNo
  // (2).
  const std::uint32_t value = metered ? meteredYes : meteredNo;
  {
    std::lock_guard lock(mutex_);
    metered_ = value;
  }
  // Metered is announced on every call, even when its value did not change.
  service_.emitPropertyChanged("Metered", g_variant_new_uint32(value));
}

// As the real service does, only what changed is announced.
void StandInNetworkManager::setConnectivity(State state, Connectivity connectivity) {
  bool stateChanged, connectivityChanged;
  {
    std::lock_guard lock(mutex_);
    // exchange stores the new value and returns the old one, so each flag tells whether that
    // property changed; moving from connectedGlobal/full to connectedGlobal/limited announces only
    // Connectivity.
    stateChanged = std::exchange(state_, state) != state;
    connectivityChanged = std::exchange(connectivity_, connectivity) != connectivity;
  }
  // Sent after the lock is released, State before Connectivity.
  if (stateChanged) service_.emitPropertyChanged("State", g_variant_new_uint32(state));
  if (connectivityChanged) service_.emitPropertyChanged("Connectivity", g_variant_new_uint32(connectivity));
}

void keepProcessWhenSystemBusCloses() {
  // If the shared connection cannot be obtained, nothing is changed.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Drops only the reference taken here; the setting stays on the shared connection.
    g_object_unref(bus);
  }
}

}  // namespace ltv::test
