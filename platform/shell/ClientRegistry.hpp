#pragma once

// The connected clients and, for each, the events it listens for on each plug-in. Thread-safe.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Mutex.hpp"

namespace ltv::shell {

class Client;
class Plugin;

class ClientRegistry {
 public:
  void connect(const std::shared_ptr<Client>& client);
  void disconnect(const Client& client);
  std::size_t count() const;

  // Listening changes for a client that is no longer connected are ignored.
  void addListener(const Client& client, const Plugin& plugin, const std::string& eventName);
  void removeListener(const Client& client, const Plugin& plugin, const std::string& eventName);
  void removeAllListeners(const Client& client, const Plugin& plugin);

  std::vector<std::shared_ptr<Client>> listeners(const Plugin& plugin, const std::string& eventName) const;
  bool isListenedTo(const Plugin& plugin, const std::string& eventName) const;

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    std::set<std::pair<const Plugin*, std::string>> listening = {};
  };
  mutable dispatch::Mutex mutex_;
  std::map<const Client*, Entry> clients_ LTV_GUARDED_BY(mutex_);
};

}  // namespace ltv::shell
