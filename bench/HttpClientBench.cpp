// Request round trips of the HTTP client against the fake media server on loopback, beside
// libcurl alone in this process on the same URL: one request, 100 one after the other (one easy
// handle reused, its connection kept), 100 at once (one multi handle). The ltv rows deliver the
// answers on the main run loop, which the sending thread drives meanwhile, as the program's
// server requests do; the serialQueue rows deliver them on a serial queue while the sending
// thread waits, a hand-over more. Read the figures as ratios of each ltv row to the libcurl row
// of the same shape (the mean, and the median iteration as p50_us); the Decoded rows read the
// answer as JSON, as the API client does.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/HttpClient.hpp"
#include "platform/net/JsonAnswer.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace {

constexpr int kBatch = 100;

struct Fixture {
  // Its connections stay open, as a media server's do: closing each after a few requests, as the
  // server library does by default, would make every row time new connections too.
  ltv::test::FakeMediaServer server{{.threads = 2 * kBatch, .requestsPerConnection = 1'000'000}};
  ltv::net::HttpClient client;
  ltv::dispatch::SerialQueue completions{"HttpClientBench"};

  Fixture() { server.answer("GET", "/api/me", ltv::test::FakeAnswer::json({{"id", "user-1"}, {"username", "bench"}})); }
  std::string url() const { return server.address() + "/api/me"; }
};

Fixture& fixture();

// Where answers arrive: on the main run loop or on a serial queue, as they are or decoded from
// JSON as the API client decodes them.
enum class Completions { onTheMainRunLoop, onASerialQueue, decodedOnTheMainRunLoop };

std::string readUsername(const ltv::Json& json) { return json.at("username").get<std::string>(); }

// Sends `count` requests, all at once or each after the previous answer, and waits for them.
void sendRequests(Completions where, int count, bool atOnce) {
  auto& f = fixture();
  auto& mainLoop = ltv::dispatch::MainRunLoop::shared();
  ltv::dispatch::Executor& queue =
      where == Completions::onASerialQueue ? static_cast<ltv::dispatch::Executor&>(f.completions) : mainLoop;
  std::mutex mutex;
  std::condition_variable done;
  int answered = 0;
  int failed = 0;
  auto sendOne = [&](auto& self) -> void {
    auto onAnswer = [&, self](bool ok) {
      std::unique_lock lock(mutex);
      if (!ok) ++failed;
      ++answered;
      bool more = !atOnce && answered < count;
      if (answered == count && &queue == &mainLoop) mainLoop.stop();
      // Notified under the lock: once the waiter sees the last answer, the locals are gone. Only
      // the last answer wakes it, so that a row on a serial queue wakes no thread more for each.
      if (answered == count) done.notify_all();
      lock.unlock();
      if (more) self(self);
    };
    ltv::net::HttpRequest request;
    request.url = f.url();
    if (where == Completions::decodedOnTheMainRunLoop)
      ltv::net::sendDecoding<std::string>(
          f.client, std::move(request), queue, readUsername,
          [onAnswer](ltv::net::Decoded<std::string> name) { onAnswer(name.value == "bench"); });
    else
      f.client.send(std::move(request), queue, [onAnswer](ltv::net::HttpResult result) {
        onAnswer(result.response && result.response->status == 200);
      });
  };
  for (int i = 0; i < (atOnce ? count : 1); ++i) sendOne(sendOne);
  if (&queue == &mainLoop) mainLoop.run();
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
  EasyHandle() : EasyHandle(fixture().url()) {}
  explicit EasyHandle(const std::string& url) {
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    // As the client: without it, every transfer sets and restores the handling of SIGPIPE.
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  }
  void check() {
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error("a request failed");
    body.clear();
  }
};

// Runs the body once per iteration and adds the median iteration as "p50_us": on a loaded machine
// the mean follows the scheduler's worst moments, the median much less.
template <class Body>
void timeEach(benchmark::State& state, Body body) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) state.counters["p50_us"] = micros[micros.size() / 2];
}

void perform(EasyHandle& easy, bool decode) {
  if (curl_easy_perform(easy.handle.get()) != CURLE_OK) throw std::runtime_error("a request failed");
  if (decode && readUsername(ltv::Json::parse(easy.body)) != "bench") throw std::runtime_error("a request failed");
  easy.check();
}

void libcurlInSequence(benchmark::State& state, int count, bool decode = false) {
  EasyHandle easy;
  perform(easy, decode);  // untimed, as the client's first
  timeEach(state, [&] {
    for (int i = 0; i < count; ++i) perform(easy, decode);
  });
}

void ltvRequests(benchmark::State& state, Completions where, int count, bool atOnce) {
  // Untimed: the server's first answer waits for its threads to start.
  sendRequests(where, 1, false);
  timeEach(state, [&] { sendRequests(where, count, atOnce); });
}

void BM_OneRequest_ltv(benchmark::State& state) { ltvRequests(state, Completions::onTheMainRunLoop, 1, false); }
void BM_OneRequest_ltv_serialQueue(benchmark::State& state) {
  ltvRequests(state, Completions::onASerialQueue, 1, false);
}
void BM_OneRequest_libcurl(benchmark::State& state) { libcurlInSequence(state, 1); }
void BM_OneRequestDecoded_ltv(benchmark::State& state) {
  ltvRequests(state, Completions::decodedOnTheMainRunLoop, 1, false);
}
void BM_OneRequestDecoded_libcurl(benchmark::State& state) { libcurlInSequence(state, 1, true); }
void BM_100InSequence_ltv(benchmark::State& state) { ltvRequests(state, Completions::onTheMainRunLoop, kBatch, false); }
void BM_100InSequence_ltv_serialQueue(benchmark::State& state) {
  ltvRequests(state, Completions::onASerialQueue, kBatch, false);
}
void BM_100InSequence_libcurl(benchmark::State& state) { libcurlInSequence(state, kBatch); }
void BM_100AtOnce_ltv(benchmark::State& state) { ltvRequests(state, Completions::onTheMainRunLoop, kBatch, true); }
void performAtOnce(CURLM* multi, std::vector<EasyHandle>& easy) {
  for (auto& e : easy) curl_multi_add_handle(multi, e.handle.get());
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  } while (running);
  for (auto& e : easy) {
    curl_multi_remove_handle(multi, e.handle.get());
    e.check();
  }
}

using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;  // kept to the process's end, as its requests may be
    // Every thread of the server answers once before the first row: on a loaded machine, 200
    // threads just started would otherwise weigh on whichever row comes first.
    std::vector<EasyHandle> easy;
    easy.reserve(2 * kBatch);  // a handle keeps the address of its body
    for (int i = 0; i < 2 * kBatch; ++i) easy.emplace_back(made->url());
    Multi multi{curl_multi_init(), &curl_multi_cleanup};
    performAtOnce(multi.get(), easy);
    return made;
  }();
  return *f;
}

void BM_100AtOnce_libcurl(benchmark::State& state) {
  std::vector<EasyHandle> easy(kBatch);
  Multi multi{curl_multi_init(), &curl_multi_cleanup};
  timeEach(state, [&] { performAtOnce(multi.get(), easy); });
}

BENCHMARK(BM_OneRequest_ltv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneRequest_ltv_serialQueue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneRequest_libcurl)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneRequestDecoded_ltv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneRequestDecoded_libcurl)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_100InSequence_ltv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_100InSequence_ltv_serialQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_100InSequence_libcurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_100AtOnce_ltv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_100AtOnce_libcurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
