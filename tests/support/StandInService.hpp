#pragma once

// A D-Bus service for tests, written with GDBus: one object on a bus given by its address, under
// a well-known name, served on a GLib loop thread of its own. Stand-ins of system services build
// on it; the constructor returns once the name is owned, the destructor leaves the bus.

#include <functional>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace ltv::test {

class StandInService {
 public:
  struct Definition {
    std::string busName;
    std::string objectPath;
    std::string interfaceName;
    std::string introspectionXml;  // a <node> with the one interface
    // Answers the invocation (g_dbus_method_invocation_return_*); runs on the service's thread.
    std::function<void(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation)> call;
    // A new reference of the property's value, or null; runs on the service's thread.
    std::function<GVariant*(const std::string& property)> property;
  };

  StandInService(const std::string& busAddress, Definition definition);
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  // Sends PropertiesChanged for one property of the interface (takes the value's floating ref).
  void emitPropertyChanged(const std::string& property, GVariant* value);
  // Sends a signal of the interface from the object (takes the parameters' floating ref).
  void emitSignal(const std::string& name, GVariant* parameters);

 private:
  void run(const std::string& busAddress, std::function<void(bool)> started);

  Definition definition_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  std::unique_ptr<struct StandInThread> thread_;
};

}  // namespace ltv::test
