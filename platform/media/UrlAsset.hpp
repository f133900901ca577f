#pragma once

// What a player item plays: a URL (file:// or http(s)://) and the HTTP header fields to send
// with the request for it.

#include <map>
#include <string>

namespace ltv::media {

struct UrlAsset {
  std::string url;
  // Sent only to the URL's own host, never to the host of a redirect.
  std::map<std::string, std::string> httpHeaderFields;
};

}  // namespace ltv::media
