#include "platform/net/HttpClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ltv::net {

namespace {

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

constexpr int kMaxRedirects = 5;

struct Transfer {
  HttpRequest request;
  dispatch::Executor* queue = nullptr;
  HttpClient::Completion completion;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpResponse response;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The total limit counts from the submission, across redirects.
  const std::chrono::steady_clock::time_point submitted = std::chrono::steady_clock::now();
  // The stall limit counts from the last byte sent or received.
  std::chrono::steady_clock::time_point lastActivity = submitted;
  curl_off_t bytesMoved = 0;
  int redirects = 0;

  ~Transfer() { release(); }

  void release() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    easy = nullptr;
    headerList = nullptr;
  }

  void finish(HttpResult result) {
    auto done = std::move(completion);
    queue->async([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }
  void fail(int code, std::string description) {
    finish({std::nullopt, TransportError{code, std::move(description)}});
  }
};

bool hasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Scheme, host and port (the scheme's default when none is given); none for a URL that does not parse.
std::optional<std::string> originOf(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<std::string> origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string lowered(host);
      std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
      origin = std::string(scheme) + "://" + lowered + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

bool isHttpUrl(std::string_view url) {
  auto lowered = std::string(url.substr(0, 8));
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  return lowered.starts_with("http://") || lowered.starts_with("https://");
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

struct HttpClient::Engine {
  TransferLimits limits;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> submitted;  // guarded by mutex
  bool stopping = false;                             // guarded by mutex
  std::vector<std::unique_ptr<Transfer>> running;    // worker only
  std::thread worker;

  explicit Engine(TransferLimits l) : limits(l) {
    initialiseCurlOnce();
    multi = curl_multi_init();
    if (!multi) throw std::runtime_error("curl_multi_init failed");
    worker = std::thread([this] { run(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    worker.join();
    curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        submitted.push_back(std::move(transfer));
        transfer = nullptr;
      }
    }
    if (transfer) transfer->fail(CURLE_ABORTED_BY_CALLBACK, "cancelled");
    else curl_multi_wakeup(multi);
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        incoming.swap(submitted);
      }
      for (auto& transfer : incoming) start(std::move(transfer));
      int active = 0;
      curl_multi_perform(multi, &active);
      collectFinished();
      endStalled();
      curl_multi_poll(multi, nullptr, 0, pollTimeoutMs(), nullptr);
    }
    cancelAll();
  }

  void start(std::unique_ptr<Transfer> transfer) {
    for (const auto& [name, value] : transfer->request.headers) {
      // A line break in a value would start a header of the sender's choosing.
      if (hasControlCharacter(name) || hasControlCharacter(value))
        return transfer->fail(CURLE_BAD_FUNCTION_ARGUMENT, "the header " + (hasControlCharacter(name) ? std::string("name") : name) +
                                                               " holds a control character; nothing was sent");
    }
    CURL* easy = curl_easy_init();
    if (!easy) return transfer->fail(CURLE_OUT_OF_MEMORY, "could not make a transfer");
    transfer->easy = easy;
    const auto& request = transfer->request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.allowFileUrls ? "http,https,file" : "http,https");
    // Redirects are followed in followRedirect(), where the method and the headers are decided.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, noteProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    switch (request.method) {
      case HttpMethod::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
      case HttpMethod::Post: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
      case HttpMethod::Patch: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    }
    if (request.method != HttpMethod::Get) {
      const std::string& body = request.body ? *request.body : std::string();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
      // The library resends a request whose kept-alive connection closed before an answer; the
      // server may have taken it already.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    // "Expect: 100-continue" would hold larger bodies back for a round trip.
    transfer->headerList = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : request.headers)
      transfer->headerList = curl_slist_append(transfer->headerList, (name + ": " + value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      return transfer->fail(CURLE_FAILED_INIT, "could not start the transfer");
    running.push_back(std::move(transfer));
  }

  struct RedirectStep {
    bool followed = false;
    std::optional<TransportError> error;  // the redirect cannot be followed
  };

  // Turns the transfer into the request its 3xx answer asks for, unless the answer stands.
  RedirectStep followRedirect(Transfer& transfer) {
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
      return {false, TransportError{CURLE_UNSUPPORTED_PROTOCOL, "a redirect to a scheme other than HTTP(S) is not followed"}};
    if (transfer.redirects >= kMaxRedirects)
      return {false, TransportError{CURLE_TOO_MANY_REDIRECTS, "more than " + std::to_string(kMaxRedirects) + " redirects"}};
    if (originOf(target) != originOf(transfer.request.url)) {
      if (transfer.request.keepsToItsOrigin) return {};
      std::erase_if(transfer.request.headers, [](const auto& h) { return !headerValue({h}, "Content-Type"); });
    }
    ++transfer.redirects;
    transfer.request.url = std::move(target);
    transfer.response = {};
    transfer.bytesMoved = 0;
    transfer.lastActivity = std::chrono::steady_clock::now();
    transfer.errorBuffer[0] = '\0';
    transfer.release();
    return {true, std::nullopt};
  }

  void collectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = std::ranges::find_if(running, [&](const auto& t) { return t->easy == easy; });
      if (it == running.end()) continue;
      auto transfer = std::move(*it);
      running.erase(it);
      if (code != CURLE_OK) {
        transfer->fail(code, describe(code, transfer->errorBuffer));
        continue;
      }
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer->response.status);
      auto redirect = followRedirect(*transfer);
      if (redirect.error) {
        transfer->fail(redirect.error->code, redirect.error->description);
        continue;
      }
      if (redirect.followed) {
        start(std::move(transfer));
        continue;
      }
      transfer->finish({std::move(transfer->response), std::nullopt});
    }
  }

  std::chrono::steady_clock::time_point deadlineOf(const Transfer& transfer) const {
    auto deadline = transfer.lastActivity + limits.stall;
    if (transfer.request.hasTotalDeadline) deadline = std::min(deadline, transfer.submitted + limits.total);
    return deadline;
  }

  // The library's own low-speed check averages over seconds, so a request body sent at once
  // hides a stall for a while; this one counts from the last byte that moved.
  void endStalled() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(running, [&](auto& transfer) {
      if (now < deadlineOf(*transfer)) return false;
      curl_multi_remove_handle(multi, transfer->easy);
      const bool stalled = now - transfer->lastActivity >= limits.stall;
      const auto limit = std::to_string((stalled ? limits.stall : limits.total).count());
      transfer->fail(CURLE_OPERATION_TIMEDOUT,
                     stalled ? "no data moved for " + limit + " ms" : "the request did not end within " + limit + " ms");
      return true;
    });
  }

  // Wakes for the next deadline, and at least once a second while transfers run; with none it
  // sleeps until a request comes (submit wakes it), so a program at rest stays asleep.
  int pollTimeoutMs() const {
    if (running.empty()) return std::numeric_limits<int>::max();
    auto timeout = std::chrono::milliseconds(1000);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& transfer : running) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlineOf(*transfer) - now);
      timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
    }
    return static_cast<int>(timeout.count());
  }

  void cancelAll() {
    for (auto& transfer : running) {
      curl_multi_remove_handle(multi, transfer->easy);
      transfer->fail(CURLE_ABORTED_BY_CALLBACK, "cancelled");
    }
    running.clear();
    std::lock_guard lock(mutex);
    for (auto& transfer : submitted)
      transfer->fail(CURLE_ABORTED_BY_CALLBACK, "cancelled");
    submitted.clear();
  }
};

HttpClient::HttpClient(TransferLimits limits) : engine_(std::make_unique<Engine>(limits)) {}

HttpClient::~HttpClient() = default;

void HttpClient::send(HttpRequest request, dispatch::Executor& queue, Completion completion) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->queue = &queue;
  transfer->completion = std::move(completion);
  engine_->submit(std::move(transfer));
}

namespace {
std::mutex sharedMutex;
std::shared_ptr<HttpClient>& sharedSlot() {
  static auto* slot = new std::shared_ptr<HttpClient>();  // never destroyed: requests may outlive main
  return *slot;
}
}  // namespace

std::shared_ptr<HttpClient> HttpClient::shared() {
  std::lock_guard lock(sharedMutex);
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<HttpClient>();
  return slot;
}

void HttpClient::install(std::shared_ptr<HttpClient> client) {
  std::shared_ptr<HttpClient> previous;
  {
    std::lock_guard lock(sharedMutex);
    previous = std::exchange(sharedSlot(), std::move(client));
  }
  // The replaced client cancels its requests outside the lock.
}

}  // namespace ltv::net
