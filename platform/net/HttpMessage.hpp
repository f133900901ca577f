#pragma once

// What the HTTP client sends and what it hands back: typed results (transport error, status,
// headers, body), never a bare boolean.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Json.hpp"

namespace ltv::net {

enum class HttpMethod { Get, Post, Patch };

std::string_view methodName(HttpMethod method);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  // Only the shared URL session's data task reads file URLs; server requests stay on HTTP(S).
  bool allowFileUrls = false;
  // A request that carries a secret keeps to its scheme, host and port: a redirect elsewhere is
  // not followed, and its 3xx answer is the answer.
  bool keepsToItsOrigin = false;
  // Ends after the client's total limit, however steadily the bytes trickle in (covers opt out).
  bool hasTotalDeadline = true;

  // The value's JSON text as the body, with the content type application/json.
  void setJsonBody(const Json& value);
};

struct HttpResponse {
  long status = 0;      // 0 for a file URL
  HttpHeaders headers;  // of the final answer, after redirects
  std::string body;
};

struct TransportError {
  int code = 0;             // the transfer library's result code
  std::string description;  // never carries the URL's query or a header value
};

// Exactly one of the two is present.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<TransportError> error;
};

// The URL without user information, query or fragment: for log lines, which must not carry a
// token that a URL may hold.
std::string redactedUrl(std::string_view url);

}  // namespace ltv::net
