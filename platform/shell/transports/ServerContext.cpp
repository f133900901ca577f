/*
 * Holds the state every web connection shares. Host and Origin checks compare case-insensitively
 * against the allowed lists. A lock-guarded count of bridge clients reports only the changes
 * between none and some. A map of closers keyed by connection lets closeAll shut every open
 * connection, including any that register afterward.
 */
#include "platform/shell/transports/ServerContext.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace ltv::shell {

namespace {

// Lower-cases only the value, so the list must already be lower case. "LOCALHOST:80" matches an
// entry "localhost:80", but an entry holding capitals never matches.
bool containsIgnoringCase(const std::vector<std::string>& lowerCaseValues, std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(lowerCaseValues.begin(), lowerCaseValues.end(), lower) != lowerCaseValues.end();
}

}  // namespace

ServerContext::ServerContext(Bridge& bridge, std::string token, std::optional<StaticFiles> files,
                             std::function<void(bool hasClients)> onClientsChanged,
                             std::function<void(const std::string& line)> onDiagnostic)
    : bridge(bridge),
      token(std::move(token)),
      files(std::move(files)),
      onClientsChanged_(std::move(onClientsChanged)),
      onDiagnostic_(std::move(onDiagnostic)) {}

bool ServerContext::isAllowedHost(std::string_view host) const { return containsIgnoringCase(allowedHosts, host); }

bool ServerContext::isAllowedOrigin(std::string_view origin) const {
  return containsIgnoringCase(allowedOrigins, origin);
}

void ServerContext::diagnose(const std::string& line) const {
  if (onDiagnostic_) onDiagnostic_(line);
}

// Told under the lock, so the application hears joins and leaves in their order.
void ServerContext::bridgeClientJoined() {
  dispatch::Lock lock(connectionsMutex_);
  // Only the first join and the last leave call back. With two clients joined, true is told once,
  // and false only when both have left.
  if (++bridgeClients_ == 1 && onClientsChanged_) onClientsChanged_(true);
}

void ServerContext::bridgeClientLeft() {
  dispatch::Lock lock(connectionsMutex_);
  if (--bridgeClients_ == 0 && onClientsChanged_) onClientsChanged_(false);
}

void ServerContext::addCloser(const void* connection, std::function<void()> close) {
  {
    dispatch::Lock lock(connectionsMutex_);
    if (!closingAll_) {
      closers_[connection] = std::move(close);
      return;
    }
  }
  // Runs after the lock is released. Once closing has begun, the connection is closed without ever
  // being stored.
  close();
}

void ServerContext::removeCloser(const void* connection) {
  dispatch::Lock lock(connectionsMutex_);
  closers_.erase(connection);
}

void ServerContext::closeAll() {
  std::map<const void*, std::function<void()>> closers;
  {
    dispatch::Lock lock(connectionsMutex_);
    closingAll_ = true;
    // The map is copied under the lock and the closers are called outside it, so a closer that
    // calls removeCloser changes closers_ and not the map being walked.
    closers = closers_;
  }
  for (auto& [connection, close] : closers) close();
}

}  // namespace ltv::shell
