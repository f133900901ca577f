/*
 * Keeps the connected clients in a map keyed by each client's address; each entry holds a
 * shared_ptr that keeps the client alive and the set of (plug-in, event name) pairs it listens
 * for. Every method holds the one mutex for its whole work, so changes and lookups from different
 * threads see one consistent map. Listening counts only for a connected client: changes for an
 * unknown client do nothing, and disconnect drops a client's pairs along with its entry.
 */
#include "platform/shell/ClientRegistry.hpp"

namespace ltv::shell {

void ClientRegistry::connect(const std::shared_ptr<Client>& client) {
  dispatch::Lock lock(mutex_);
  // try_emplace leaves an existing entry untouched, so connecting a client twice keeps the
  // listeners it already has.
  clients_.try_emplace(client.get(), Entry{.client = client});
}

void ClientRegistry::disconnect(const Client& client) {
  dispatch::Lock lock(mutex_);
  clients_.erase(&client);
}

std::size_t ClientRegistry::count() const {
  dispatch::Lock lock(mutex_);
  return clients_.size();
}

void ClientRegistry::addListener(const Client& client, const Plugin& plugin, const std::string& eventName) {
  dispatch::Lock lock(mutex_);
  auto found = clients_.find(&client);
  // A set keeps one pair per plug-in and event, so adding the same listener twice is undone by one
  // removeListener.
  if (found != clients_.end()) found->second.listening.emplace(&plugin, eventName);
}

void ClientRegistry::removeListener(const Client& client, const Plugin& plugin, const std::string& eventName) {
  dispatch::Lock lock(mutex_);
  auto found = clients_.find(&client);
  if (found != clients_.end()) found->second.listening.erase({&plugin, eventName});
}

void ClientRegistry::removeAllListeners(const Client& client, const Plugin& plugin) {
  dispatch::Lock lock(mutex_);
  auto found = clients_.find(&client);
  if (found == clients_.end()) return;
  // Drops every event of this plug-in only; pairs for other plug-ins stay.
  std::erase_if(found->second.listening, [&](const auto& listening) { return listening.first == &plugin; });
}

std::vector<std::shared_ptr<Client>> ClientRegistry::listeners(const Plugin& plugin,
                                                               const std::string& eventName) const {
  // The copied shared_ptrs keep each client alive after the lock is released, even if it
  // disconnects meanwhile.
  std::vector<std::shared_ptr<Client>> listening;
  dispatch::Lock lock(mutex_);
  for (const auto& [key, entry] : clients_) {
    if (entry.listening.contains({&plugin, eventName})) listening.push_back(entry.client);
  }
  return listening;
}

// Stops at the first listening client.
bool ClientRegistry::isListenedTo(const Plugin& plugin, const std::string& eventName) const {
  dispatch::Lock lock(mutex_);
  for (const auto& [key, entry] : clients_)
    if (entry.listening.contains({&plugin, eventName})) return true;
  return false;
}

}  // namespace ltv::shell
