#include "platform/net/HttpClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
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

struct Transfer {
  HttpRequest request;
  dispatch::Executor* queue = nullptr;
  HttpClient::Completion completion;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpResponse response;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The stall limit counts from the last byte sent or received.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t bytesMoved = 0;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }

  void finish(HttpResult result) {
    auto done = std::move(completion);
    queue->async([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }
};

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
    if (transfer) transfer->finish({std::nullopt, TransportError{CURLE_ABORTED_BY_CALLBACK, "cancelled"}});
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
    CURL* easy = curl_easy_init();
    if (!easy) {
      transfer->finish({std::nullopt, TransportError{CURLE_OUT_OF_MEMORY, "could not make a transfer"}});
      return;
    }
    transfer->easy = easy;
    const auto& request = transfer->request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.allowFileUrls ? "http,https,file" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
    }
    // "Expect: 100-continue" would hold larger bodies back for a round trip.
    transfer->headerList = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : request.headers)
      transfer->headerList = curl_slist_append(transfer->headerList, (name + ": " + value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      transfer->finish({std::nullopt, TransportError{CURLE_FAILED_INIT, "could not start the transfer"}});
      return;
    }
    running.push_back(std::move(transfer));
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
      if (code == CURLE_OK) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer->response.status);
        transfer->finish({std::move(transfer->response), std::nullopt});
      } else {
        transfer->finish({std::nullopt, TransportError{code, describe(code, transfer->errorBuffer)}});
      }
    }
  }

  // The library's own low-speed check averages over seconds, so a request body sent at once
  // hides a stall for a while; this one counts from the last byte that moved.
  void endStalled() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(running, [&](auto& transfer) {
      if (now - transfer->lastActivity < limits.stall) return false;
      curl_multi_remove_handle(multi, transfer->easy);
      const auto limit = std::to_string(limits.stall.count());
      transfer->finish({std::nullopt, TransportError{CURLE_OPERATION_TIMEDOUT, "no data moved for " + limit + " ms"}});
      return true;
    });
  }

  // Wakes for the next stall deadline, and at least once a second.
  int pollTimeoutMs() const {
    auto timeout = std::chrono::milliseconds(1000);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& transfer : running) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->lastActivity + limits.stall - now);
      timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
    }
    return static_cast<int>(timeout.count());
  }

  void cancelAll() {
    for (auto& transfer : running) {
      curl_multi_remove_handle(multi, transfer->easy);
      transfer->finish({std::nullopt, TransportError{CURLE_ABORTED_BY_CALLBACK, "cancelled"}});
    }
    running.clear();
    std::lock_guard lock(mutex);
    for (auto& transfer : submitted)
      transfer->finish({std::nullopt, TransportError{CURLE_ABORTED_BY_CALLBACK, "cancelled"}});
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
