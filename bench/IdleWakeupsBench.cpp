// Wake-ups at rest: after one request to the fake media server (a program of its own, so its
// threads are not counted), how often the threads of this process wake over 20 seconds with
// nothing to do (context switches, voluntary or not, summed over the threads), beside libcurl
// alone after the same request. The main run loop's row drives the loop meanwhile; the
// background session's row downloads that answer into a file first.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/net/BackgroundSession.hpp"
#include "platform/net/HttpClient.hpp"
#include "tests/support/ChildProcess.hpp"

namespace {

constexpr auto kAtRest = std::chrono::seconds(20);

// Context switches of every thread of this process so far.
long long switches() {
  long long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stoll(line.substr(line.find(':') + 1));
  }
  return total;
}

const std::string& serverAddress() {
  static ltv::test::ChildProcess server({LTV_FAKE_SERVER_PROGRAM});
  static const std::string address = server.readLine().value_or("");
  return address;
}

// `rest` keeps the calling thread at rest for kAtRest.
void countAtRest(
    benchmark::State& state, const std::function<void()>& rest = [] { std::this_thread::sleep_for(kAtRest); }) {
  const long long before = switches();
  rest();
  // The sleeping thread's own wake-up is one.
  state.counters["wakeups_per_s"] =
      static_cast<double>(switches() - before - 1) / std::chrono::duration<double>(kAtRest).count();
}

void BM_atRestAfterARequest_ltv(benchmark::State& state) {
  ltv::net::HttpClient client;
  ltv::dispatch::SerialQueue completions{"IdleWakeupsBench"};
  for (auto _ : state) {
    std::promise<void> answered;
    ltv::net::HttpRequest request;
    request.url = serverAddress() + "/api/me";
    client.send(std::move(request), completions, [&](ltv::net::HttpResult) { answered.set_value(); });
    answered.get_future().wait();
    countAtRest(state);
  }
}
BENCHMARK(BM_atRestAfterARequest_ltv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The main run loop, driven all the while, after a request answered on it: the loop waits on the
// client's sockets while it sleeps.
void BM_atRestAfterARequest_ltv_mainRunLoop(benchmark::State& state) {
  ltv::net::HttpClient client;
  auto& loop = ltv::dispatch::MainRunLoop::shared();
  for (auto _ : state) {
    ltv::net::HttpRequest request;
    request.url = serverAddress() + "/api/me";
    client.send(std::move(request), loop, [&](ltv::net::HttpResult) { loop.stop(); });
    loop.run();
    countAtRest(state, [&] { loop.runFor(kAtRest); });
  }
}
BENCHMARK(BM_atRestAfterARequest_ltv_mainRunLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The background transfer session after one download: its transfer thread sleeps until a task
// wakes it.
class CompletionDelegate final : public ltv::net::BackgroundSessionDelegate {
 public:
  void didWriteData(ltv::net::BackgroundSession&, ltv::net::DownloadTask&, std::int64_t, std::int64_t,
                    std::int64_t) override {}
  void didFinishDownloadingTo(ltv::net::BackgroundSession&, ltv::net::DownloadTask&,
                              const std::filesystem::path&) override {}
  void didCompleteWithError(ltv::net::BackgroundSession&, ltv::net::DownloadTask&,
                            const std::optional<ltv::net::TransferError>&) override {
    completed.set_value();
  }
  void didFinishEventsForBackgroundSession(ltv::net::BackgroundSession&) override {}
  std::promise<void> completed;
};

void BM_atRestAfterADownload_ltv(benchmark::State& state) {
  const auto stateDir = std::filesystem::temp_directory_path() / ("idle-wakeups-" + std::to_string(::getpid()));
  for (auto _ : state) {
    auto delegate = std::make_shared<CompletionDelegate>();
    auto session = ltv::net::BackgroundSession::open({"IdleWakeupsBench", stateDir}, delegate);
    session->downloadTask(serverAddress() + "/api/me")->resume();
    delegate->completed.get_future().wait();
    // The session's own bookkeeping after the last callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    countAtRest(state);
  }
  std::filesystem::remove_all(stateDir);
}
BENCHMARK(BM_atRestAfterADownload_ltv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_atRestAfterARequest_libcurl(benchmark::State& state) {
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    const std::string url = serverAddress() + "/api/me";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    curl_easy_perform(easy);
    countAtRest(state);
    curl_easy_cleanup(easy);
  }
}
BENCHMARK(BM_atRestAfterARequest_libcurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
