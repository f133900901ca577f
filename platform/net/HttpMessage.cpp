/*
 * Builds and reads HTTP message parts: the method's wire name, a header found by name whatever its
 * case, a JSON body with its content type, and a URL cut down for log lines.
 */
#include "platform/net/HttpMessage.hpp"

#include <algorithm>
#include <cctype>

namespace ltv::net {

std::string_view methodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Patch: return "PATCH";
  }
  return "GET";
}

std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
  auto sameName = [&](const auto& header) {
    return std::ranges::equal(header.first, name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  auto it = std::ranges::find_if(headers, sameName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

void HttpRequest::setJsonBody(const Json& value) {
  body = value.dump();
  // Each header is wrapped as a one-entry list so that headerValue's case-blind match applies;
  // "content-type" and any duplicates go too, leaving exactly one content type.
  std::erase_if(headers, [](const auto& h) { return headerValue({h}, "Content-Type").has_value(); });
  headers.emplace_back("Content-Type", "application/json");
}

std::string redactedUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme = url.find("://");
  auto authorityStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto authorityEnd = url.find('/', authorityStart);
  auto at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < authorityStart) return std::string(url);
  return std::string(url.substr(0, authorityStart)) + std::string(url.substr(at + 1));
}

}  // namespace ltv::net
