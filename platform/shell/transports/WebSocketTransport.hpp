#pragma once

// The bridge over HTTP and WebSocket on a loopback address: the web application's files for GET,
// the protocol on "/bridge". Only a client that presents the launch token, from the server's own
// origin or from none (a native client), reaches the bridge.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/Bridge.hpp"

namespace ltv::shell {

class WebSocketTransport {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";  // HOST:PORT on loopback; port 0 picks a free one
    std::optional<std::filesystem::path> webRoot = std::nullopt;
    // On one of the server's threads, in order: true when the first bridge client connected, false
    // when the last left.
    std::function<void(bool hasClients)> onClientsChanged = nullptr;
    // Refused upgrades and similar; the lines never carry the token.
    std::function<void(const std::string& line)> onDiagnostic = nullptr;
    // A client that leaves more than this unread (answers and events not yet taken) is closed
    // with code 1008, rather than let the program grow without bound.
    std::size_t maxUnsentBytes = 64 * 1024 * 1024;
  };

  // Listens at once and serves on threads of its own. Throws std::invalid_argument for a bad or
  // non-loopback address or web root, std::system_error when the port cannot be bound.
  WebSocketTransport(Bridge& bridge, Options options);
  ~WebSocketTransport();  // stop()
  WebSocketTransport(const WebSocketTransport&) = delete;
  WebSocketTransport& operator=(const WebSocketTransport&) = delete;

  // Closes every connection (their clients leave the bridge) and waits for the server's threads.
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;
  // The page to open, token included, in the fragment that browsers never send anywhere:
  // "http://127.0.0.1:PORT/#token=...". To be shown once, never logged.
  std::string url() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ltv::shell
