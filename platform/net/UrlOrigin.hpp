#pragma once

// Where a request's credentials may go: a bearer token goes only to the origin (scheme, host and
// port) of the URL it was given for, and a redirect is followed at most kMaxRedirects times, to
// HTTP(S) only. Each transport parses URLs with the parser it connects with and hands the parts
// here, so that the origin compared is the one it would reach. Headers only, for the player's
// HTTP source as for the client.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace ltv::net {

// Enough for a server behind a proxy and a content network; a loop ends soon.
constexpr int kMaxRedirects = 5;

struct UrlOrigin {
  std::string scheme;
  std::string host;
  int port = -1;

  // Scheme and host in lower case; no port (-1) is the scheme's default.
  static UrlOrigin of(std::string_view scheme, std::string_view host, int port) {
    UrlOrigin origin{lowered(scheme), lowered(host), port};
    if (origin.port < 0) origin.port = origin.scheme == "https" ? 443 : origin.scheme == "http" ? 80 : -1;
    return origin;
  }

  bool isHttp() const { return (scheme == "http" || scheme == "https") && !host.empty(); }

  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;

 private:
  static std::string lowered(std::string_view text) {
    std::string out(text);
    // ASCII only, whatever the locale: a host's other bytes are its own.
    std::ranges::transform(out, out.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
  }
};

// Whether what was given for the first URL may go to the second: both parsed, with a host, and
// of one origin.
inline bool sameOrigin(const std::optional<UrlOrigin>& given, const std::optional<UrlOrigin>& target) {
  return given && target && !given->host.empty() && *given == *target;
}

}  // namespace ltv::net
