#include "platform/shell/transports/ServerContext.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace ltv::shell {

namespace {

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

bool ServerContext::isAllowedHost(std::string_view host) const {
  return containsIgnoringCase(allowedHosts, host);
}

bool ServerContext::isAllowedOrigin(std::string_view origin) const {
  return containsIgnoringCase(allowedOrigins, origin);
}

void ServerContext::diagnose(const std::string& line) const {
  if (onDiagnostic_) onDiagnostic_(line);
}

void ServerContext::bridgeClientJoined() {
  if (++bridgeClients_ == 1 && onClientsChanged_) onClientsChanged_(true);
}

void ServerContext::bridgeClientLeft() {
  if (--bridgeClients_ == 0 && onClientsChanged_) onClientsChanged_(false);
}

}  // namespace ltv::shell
