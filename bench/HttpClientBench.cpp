// Request round trips of the HTTP client against the fake media server on loopback, beside
// libcurl alone in this process on the same URL: one request, 100 one after the other (one easy
// handle reused, its connection kept), 100 at once (one multi handle). Read the figures as ratios
// of each ltv row to the libcurl row of the same shape.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/HttpClient.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace {

constexpr int kBatch = 100;

struct Fixture {
  ltv::test::FakeMediaServer server{{.threads = 2 * kBatch}};
  ltv::net::HttpClient client;
  ltv::dispatch::SerialQueue completions{"HttpClientBench"};

  Fixture() { server.answer("GET", "/api/me", ltv::test::FakeAnswer::json({{"id", "user-1"}, {"username", "bench"}})); }
  std::string url() const { return server.address() + "/api/me"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sends `count` requests, all at once or each after the previous answer, and waits for them.
void sendRequests(int count, bool atOnce) {
  auto& f = fixture();
  std::mutex mutex;
  std::condition_variable done;
  int answered = 0;
  int failed = 0;
  auto sendOne = [&](auto& self) -> void {
    ltv::net::HttpRequest request;
    request.url = f.url();
    f.client.send(std::move(request), f.completions, [&, self](ltv::net::HttpResult result) {
      std::unique_lock lock(mutex);
      if (!result.response || result.response->status != 200) ++failed;
      ++answered;
      bool more = !atOnce && answered < count;
      // Notified under the lock: once the waiter sees the last answer, the locals are gone.
      done.notify_all();
      lock.unlock();
      if (more) self(self);
    });
  };
  for (int i = 0; i < (atOnce ? count : 1); ++i) sendOne(sendOne);
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return answered == count; });
  if (failed) throw std::runtime_error("a request failed");
}

// The baseline: libcurl's easy interface with the body kept in memory, as the client keeps it.
std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

struct EasyHandle {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{curl_easy_init(), &curl_easy_cleanup};
  std::string body;
  EasyHandle() {
    curl_easy_setopt(handle.get(), CURLOPT_URL, fixture().url().c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
  }
  void check() {
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error("a request failed");
    body.clear();
  }
};

void libcurlInSequence(benchmark::State& state, int count) {
  EasyHandle easy;
  for (auto _ : state)
    for (int i = 0; i < count; ++i) {
      if (curl_easy_perform(easy.handle.get()) != CURLE_OK) throw std::runtime_error("a request failed");
      easy.check();
    }
}

void BM_OneRequest_ltv(benchmark::State& state) {
  for (auto _ : state) sendRequests(1, false);
}
void BM_OneRequest_libcurl(benchmark::State& state) { libcurlInSequence(state, 1); }
void BM_100InSequence_ltv(benchmark::State& state) {
  for (auto _ : state) sendRequests(kBatch, false);
}
void BM_100InSequence_libcurl(benchmark::State& state) { libcurlInSequence(state, kBatch); }
void BM_100AtOnce_ltv(benchmark::State& state) {
  for (auto _ : state) sendRequests(kBatch, true);
}
void BM_100AtOnce_libcurl(benchmark::State& state) {
  std::vector<EasyHandle> easy(kBatch);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{curl_multi_init(), &curl_multi_cleanup};
  for (auto _ : state) {
    for (auto& e : easy) curl_multi_add_handle(multi.get(), e.handle.get());
    int running = 0;
    do {
      curl_multi_perform(multi.get(), &running);
      if (running) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    } while (running);
    for (auto& e : easy) {
      curl_multi_remove_handle(multi.get(), e.handle.get());
      e.check();
    }
  }
}

BENCHMARK(BM_OneRequest_ltv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneRequest_libcurl)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_100InSequence_ltv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_100InSequence_libcurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_100AtOnce_ltv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_100AtOnce_libcurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
