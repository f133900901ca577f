#include "platform/net/HttpClientEngine.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/foundation/Memory.hpp"
#include "platform/net/CurlSetup.hpp"
#include "platform/net/FinishedTransfers.hpp"
#include "platform/net/UrlOrigin.hpp"

namespace ltv::net {

namespace {

using Transfer = HttpClient::Engine::Transfer;

bool hasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// As the transfer library, which makes the connection, reads the URL; none for one that does not
// parse or has no host.
std::optional<UrlOrigin> originOf(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<UrlOrigin> origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      origin = UrlOrigin::of(scheme, host, std::atoi(port));
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  return size * count;
}

// Keeps the headers of the last answer only: a redirect or a "100 Continue" starts a new one.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& headers = static_cast<Transfer*>(user)->response.headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

int noteProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  if (received + sent != transfer->bytesMoved) {
    transfer->bytesMoved = received + sent;
    transfer->lastActivity = std::chrono::steady_clock::now();
  }
  return 0;
}

std::string describe(CURLcode code, const char* detail) {
  // The library's detail names host and port at most; the URL's query never appears in it.
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  return text;
}

}  // namespace

bool HttpClient::Engine::isHttpUrl(const std::string& url) {
  const auto origin = originOf(url);
  return origin && origin->isHttp();
}

// Lock held: the transfer's handle, out of the multi handle, goes back to the spares, set for
// a GET over HTTP(S) again and pointing at nothing of the transfer's.
void HttpClient::Engine::release(Transfer& transfer) {
  if (CURL* easy = transfer.easy; easy && spareHandles.size() < kKeptForTheNextBurst) {
    const auto& request = transfer.request;
    if (request.allowFileUrls) curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.method != HttpMethod::Get) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // after the body, which makes it a POST
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    spareHandles.push_back(easy);
  } else if (easy) {
    curl_easy_cleanup(easy);
  }
  if (transfer.headerList) curl_slist_free_all(transfer.headerList);
  transfer.easy = nullptr;
  transfer.headerList = nullptr;
}

// Lock held: a spare handle, or a new one with the options every transfer shares.
CURL* HttpClient::Engine::takeHandle() {
  if (!spareHandles.empty()) {
    CURL* easy = spareHandles.back();
    spareHandles.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  setBaseOptions(easy, limits.connect);
  // Redirects are followed in followRedirect(), where the method and the headers are decided.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, noteProgress);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
  return easy;
}

void HttpClient::Engine::finish(std::unique_ptr<Transfer> transfer, HttpResult result) {
  release(*transfer);
  // A large upload or answer is freed soon after; the memory goes back once such requests stop.
  const auto& sent = transfer->request.body;
  if ((sent && sent->size() >= worthReleasingBytes) ||
      (result.response && result.response->body.size() >= worthReleasingBytes))
    releaseFreedMemorySoon();
  ready.push_back({transfer->queue, std::move(transfer->completion), std::move(result)});
}

void HttpClient::Engine::fail(std::unique_ptr<Transfer> transfer, int code, std::string description) {
  finish(std::move(transfer), {std::nullopt, TransportError{code, std::move(description)}});
}

void HttpClient::Engine::start(std::unique_ptr<Transfer> transfer) {
  for (const auto& [name, value] : transfer->request.headers) {
    // A line break in a value would start a header of the sender's choosing.
    if (hasControlCharacter(name) || hasControlCharacter(value))
      return fail(std::move(transfer), CURLE_BAD_FUNCTION_ARGUMENT,
                  "the header " + (hasControlCharacter(name) ? std::string("name") : name) +
                      " holds a control character; nothing was sent");
  }
  CURL* easy = takeHandle();
  if (!easy) return fail(std::move(transfer), CURLE_OUT_OF_MEMORY, "could not make a transfer");
  transfer->easy = easy;
  const auto& request = transfer->request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (request.allowFileUrls) curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  if (request.method == HttpMethod::Post) curl_easy_setopt(easy, CURLOPT_POST, 1L);
  if (request.method == HttpMethod::Patch) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
  if (request.method != HttpMethod::Get) {
    // The library reads the body from the transfer's own request, which outlives the handle:
    // an upload of a thousand sessions is a megabyte not worth copying.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
    // The library resends a request whose kept-alive connection closed before an answer; the
    // server may have taken it already. The connection is closed after it: kept idle, it would
    // hold one of the server's workers until the server's keep-alive timeout, and a server with a
    // few workers would make the next requests wait for that.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  // "Expect: 100-continue" would hold larger bodies back for a round trip.
  transfer->headerList = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers)
    transfer->headerList = curl_slist_append(transfer->headerList, (name + ": " + value).c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    return fail(std::move(transfer), CURLE_FAILED_INIT, "could not start the transfer");
  running.push_back(std::move(transfer));
}

// Turns the transfer into the request its 3xx answer asks for, unless the answer stands.
HttpClient::Engine::RedirectStep HttpClient::Engine::followRedirect(Transfer& transfer) {
  const long status = transfer.response.status;
  const bool keepsMethod = status == 307 || status == 308;
  const bool becomesGet = status == 301 || status == 302 || status == 303;
  if (!keepsMethod && !becomesGet) return {};
  // A POST or PATCH that would turn into a GET is not followed: the server did not take it.
  if (becomesGet && transfer.request.method != HttpMethod::Get) return {};
  char* location = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &location);
  if (!location) return {};
  std::string target = location;
  if (!isHttpUrl(target))
    return {false,
            TransportError{CURLE_UNSUPPORTED_PROTOCOL, "a redirect to a scheme other than HTTP(S) is not followed"}};
  if (transfer.redirects >= kMaxRedirects)
    return {false,
            TransportError{CURLE_TOO_MANY_REDIRECTS, "more than " + std::to_string(kMaxRedirects) + " redirects"}};
  if (!sameOrigin(originOf(transfer.request.url), originOf(target))) {
    if (transfer.request.keepsToItsOrigin) return {};
    std::erase_if(transfer.request.headers, [](const auto& h) { return !headerValue({h}, "Content-Type"); });
  }
  ++transfer.redirects;
  transfer.request.url = std::move(target);
  transfer.response = {};
  transfer.bytesMoved = 0;
  transfer.lastActivity = std::chrono::steady_clock::now();
  transfer.errorBuffer[0] = '\0';
  release(transfer);
  return {true, std::nullopt};
}

void HttpClient::Engine::collectFinished() {
  takeFinishedTransfers(
      multi, running, [](const Transfer& t) { return t.easy; },
      [this](std::unique_ptr<Transfer> transfer, CURLcode code) {
        if (code != CURLE_OK) {
          const auto description = describe(code, transfer->errorBuffer);
          return fail(std::move(transfer), code, description);
        }
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->response.status);
        auto redirect = followRedirect(*transfer);
        if (redirect.error) return fail(std::move(transfer), redirect.error->code, redirect.error->description);
        if (redirect.followed) return start(std::move(transfer));
        auto response = std::move(transfer->response);
        finish(std::move(transfer), {std::move(response), std::nullopt});
      });
}

std::chrono::steady_clock::time_point HttpClient::Engine::deadlineOf(const Transfer& transfer) const {
  auto deadline = transfer.lastActivity + limits.stall;
  if (transfer.request.hasTotalDeadline) deadline = std::min(deadline, transfer.submitted + limits.total);
  return deadline;
}

// The library's own low-speed check averages over seconds, so a request body sent at once
// hides a stall for a while; this one counts from the last byte that moved.
void HttpClient::Engine::endStalled() {
  const auto now = Clock::now();
  endOverdueTransfers(
      multi, running, now, [](const Transfer& t) { return t.easy; },
      [this](const Transfer& t) { return deadlineOf(t); },
      [&](std::unique_ptr<Transfer> transfer) {
        const bool stalled = now - transfer->lastActivity >= limits.stall;
        const auto limit = std::to_string((stalled ? limits.stall : limits.total).count());
        fail(std::move(transfer), CURLE_OPERATION_TIMEDOUT,
             stalled ? "no data moved for " + limit + " ms" : "the request did not end within " + limit + " ms");
      });
}

// Lock held, as the worker stops.
void HttpClient::Engine::cancelAll() {
  for (auto& transfer : running) {
    curl_multi_remove_handle(multi, transfer->easy);
    fail(std::move(transfer), CURLE_ABORTED_BY_CALLBACK, "cancelled");
  }
  running.clear();
  std::lock_guard lock(handOverMutex);
  for (auto& transfer : handedOver) fail(std::move(transfer), CURLE_ABORTED_BY_CALLBACK, "cancelled");
  handedOver.clear();
}

}  // namespace ltv::net
