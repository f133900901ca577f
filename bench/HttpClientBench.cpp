// Request round trips of the HTTP client against the fake media server on loopback, beside the
// curl program fetching the same URLs: one request, 100 one after the other, 100 at once. Read
// the figures as ratios of each ltv row to the curl row of the same shape; a curl run also pays
// for starting the program, which the one-request row shows on its own.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/HttpClient.hpp"
#include "tests/support/FakeMediaServer.hpp"

extern char** environ;

namespace {

constexpr int kBatch = 100;

struct Fixture {
  ltv::test::FakeMediaServer server{{.threads = 2 * kBatch}};
  ltv::net::HttpClient client;
  ltv::dispatch::SerialQueue completions{"HttpClientBench"};
  std::filesystem::path config = std::filesystem::temp_directory_path() / ("ltv-bench-curl-" + std::to_string(getpid()));

  Fixture() {
    server.answer("GET", "/api/me", ltv::test::FakeAnswer::json({{"id", "user-1"}, {"username", "bench"}}));
    std::ofstream out(config);
    for (int i = 0; i < kBatch; ++i) out << "url = \"" << url() << "\"\noutput = \"/dev/null\"\n";
  }
  ~Fixture() { std::filesystem::remove(config); }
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

void runCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start curl");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
}

void BM_OneRequest_ltv(benchmark::State& state) {
  for (auto _ : state) sendRequests(1, false);
}
void BM_OneRequest_curl(benchmark::State& state) {
  const auto url = fixture().url();
  for (auto _ : state) runCurl({"curl", "-sf", "-o", "/dev/null", url});
}
void BM_100InSequence_ltv(benchmark::State& state) {
  for (auto _ : state) sendRequests(kBatch, false);
}
void BM_100InSequence_curl(benchmark::State& state) {
  const auto config = fixture().config.string();
  for (auto _ : state) runCurl({"curl", "-sf", "-K", config});
}
void BM_100AtOnce_ltv(benchmark::State& state) {
  for (auto _ : state) sendRequests(kBatch, true);
}
void BM_100AtOnce_curl(benchmark::State& state) {
  const auto config = fixture().config.string();
  const auto parallel = std::to_string(kBatch);
  for (auto _ : state) runCurl({"curl", "-sf", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max", parallel, "-K", config});
}

BENCHMARK(BM_OneRequest_ltv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneRequest_curl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_100InSequence_ltv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_100InSequence_curl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_100AtOnce_ltv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_100AtOnce_curl)->Unit(benchmark::kMillisecond);

}  // namespace
