#pragma once

// What the web server's connections share: the bridge, the launch token, who may connect, the
// static files, and the callbacks of the application.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Mutex.hpp"
#include "platform/shell/Bridge.hpp"
#include "platform/shell/transports/StaticFiles.hpp"

namespace ltv::shell {

class ServerContext {
 public:
  ServerContext(Bridge& bridge, std::string token, std::optional<StaticFiles> files,
                std::function<void(bool hasClients)> onClientsChanged,
                std::function<void(const std::string& line)> onDiagnostic);

  Bridge& bridge;
  const std::string token;
  const std::optional<StaticFiles> files;

  // Set once the port is known, before the first connection. Both are lower case.
  std::vector<std::string> allowedHosts;    // Host header values: "127.0.0.1:PORT"
  std::vector<std::string> allowedOrigins;  // "http://127.0.0.1:PORT"
  std::size_t maxUnsentBytes = 0;           // per bridge client, see WebSocketTransport::Options

  bool isAllowedHost(std::string_view host) const;
  bool isAllowedOrigin(std::string_view origin) const;
  void diagnose(const std::string& line) const;

  // Any thread: the server runs the handlers of its connections on several.
  void bridgeClientJoined();
  void bridgeClientLeft();
  // How each open connection is closed. Once the server closes them all, a connection that
  // registers is closed at once.
  void addCloser(const void* connection, std::function<void()> close);
  void removeCloser(const void* connection);
  void closeAll();

  // Any thread: no send is posted once the server stops.
  dispatch::Mutex sendMutex;
  bool sending LTV_GUARDED_BY(sendMutex) = true;

 private:
  std::function<void(bool)> onClientsChanged_;
  std::function<void(const std::string&)> onDiagnostic_;
  dispatch::Mutex connectionsMutex_;
  std::map<const void*, std::function<void()>> closers_ LTV_GUARDED_BY(connectionsMutex_);
  bool closingAll_ LTV_GUARDED_BY(connectionsMutex_) = false;
  std::size_t bridgeClients_ LTV_GUARDED_BY(connectionsMutex_) = 0;
};

}  // namespace ltv::shell
