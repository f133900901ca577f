// Three parallel downloads from the fake media server program (its own process, so that this
// one's memory is the session's): the background session beside `curl --parallel` fetching the
// same URLs into files in the same run, rounds taken in turn. Both times end once the files are
// deleted (the session deletes each as its delegate returns). curl's time leaves out what a
// process of its own costs it, the median of `curl --version` runs timed in the same rounds; the
// session's leaves out its opening and closing. Prints per file size the median throughput of each with
// its range, the ratio of the medians, and how far the session's resident memory rose above
// what it was before the downloads (the largest rise of that size's rounds; a download before
// the table loads the libraries, so that the rise is what grows with the file size).
//
// background_session_bench [MEGABYTES...]   (default: 10 50 200)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/Spread.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/net/BackgroundSession.hpp"
#include "tests/support/ChildProcess.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 3;
constexpr int kRounds = 5;

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

class CountingDelegate final : public ltv::net::BackgroundSessionDelegate {
 public:
  void didWriteData(ltv::net::BackgroundSession&, ltv::net::DownloadTask&, std::int64_t, std::int64_t,
                    std::int64_t) override {}
  void didFinishDownloadingTo(ltv::net::BackgroundSession&, ltv::net::DownloadTask&,
                              const std::filesystem::path& location) override {
    bytes_ += static_cast<std::int64_t>(std::filesystem::file_size(location));
  }
  void didCompleteWithError(ltv::net::BackgroundSession&, ltv::net::DownloadTask&,
                            const std::optional<ltv::net::TransferError>& error) override {
    std::lock_guard lock(mutex_);
    if (error) failed_ = true;
    ++completed_;
    changed_.notify_all();
  }
  void didFinishEventsForBackgroundSession(ltv::net::BackgroundSession&) override {}

  std::int64_t waitForAll() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(5), [&] { return completed_ == kFiles; }))
      throw std::runtime_error("the downloads did not end");
    if (failed_) throw std::runtime_error("a download failed");
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int completed_ = 0;
  bool failed_ = false;
  std::atomic<std::int64_t> bytes_{0};
};

struct Run {
  double seconds = 0;
  long residentRiseKilobytes = 0;
};

Run runSession(const std::vector<std::string>& urls, const std::filesystem::path& stateDir,
               std::int64_t expectedBytes) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto session = ltv::net::BackgroundSession::open({"BenchDownloads", stateDir}, delegate);
  const long before = residentKilobytes();
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), residentKilobytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  std::vector<std::shared_ptr<ltv::net::DownloadTask>> tasks;
  for (const auto& url : urls) {
    tasks.push_back(session->downloadTask(url));
    tasks.back()->resume();
  }
  const auto bytes = delegate->waitForAll();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  if (bytes != expectedBytes) throw std::runtime_error("the session handed over the wrong number of bytes");
  return {seconds, peak - before};
}

// Runs curl with the arguments, its output discarded; the seconds from its start to its end.
double timeCurl(const std::vector<std::string>& args) {
  std::vector<std::string> line = {"curl"};
  line.insert(line.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("no curl");
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return seconds;
}

// The downloads, curl's start and end as a process included.
double runCurl(const std::vector<std::string>& urls, const std::filesystem::path& outDir) {
  std::vector<std::string> args = {
      "--silent", "--show-error", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "3"};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    args.push_back("--output");
    args.push_back((outDir / ("curl-" + std::to_string(i))).string());
    args.push_back(urls[i]);
  }
  const auto start = Clock::now();
  timeCurl(args);
  for (std::size_t i = 0; i < urls.size(); ++i) std::filesystem::remove(outDir / ("curl-" + std::to_string(i)));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using ltv::bench::Spread;
using ltv::bench::spreadOf;

std::vector<std::string> urlsOf(const std::string& address, long mb) {
  std::vector<std::string> urls;
  for (int i = 0; i < kFiles; ++i)
    urls.push_back(address + "/file/" + std::to_string(mb) + "/" + std::to_string(i) + "?token=bench");
  return urls;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizesMb;
  for (int i = 1; i < argc; ++i) sizesMb.push_back(std::stol(argv[i]));
  if (sizesMb.empty()) sizesMb = {10, 50, 200};
  constexpr long kWarmUpMb = 1;

  // Beside the build, on the same disk as a data folder would be.
  const auto work = std::filesystem::current_path() / ("background-session-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  ltv::Json files = ltv::Json::array();
  std::vector<long> served = sizesMb;
  served.push_back(kWarmUpMb);
  for (long mb : served)
    for (int i = 0; i < kFiles; ++i)
      files.push_back({{"path", "/file/" + std::to_string(mb) + "/" + std::to_string(i)},
                       {"size", mb * 1'000'000},
                       {"ranges", true}});
  const auto script = work / "script.json";
  std::ofstream(script) << ltv::Json{{"files", files}}.dump();
  ltv::test::ChildProcess server({LTV_FAKE_MEDIA_SERVER, "--script", script.string()});
  const auto address = server.readLine();
  if (!address) throw std::runtime_error("the fake media server did not start");

  runSession(urlsOf(*address, kWarmUpMb), work / "state", kFiles * kWarmUpMb * 1'000'000);
  std::printf("%8s %24s %24s %8s %16s\n", "file MB", "curl MB/s (range)", "session MB/s (range)", "ratio",
              "RSS rise (KiB)");
  for (long mb : sizesMb) {
    const auto urls = urlsOf(*address, mb);
    const std::int64_t total = static_cast<std::int64_t>(kFiles) * mb * 1'000'000;
    const double megabytes = static_cast<double>(total) / 1e6;
    std::vector<double> curlSeconds, processSeconds, sessionRates;
    long rise = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto curl = [&] {
        processSeconds.push_back(timeCurl({"--version"}));
        curlSeconds.push_back(runCurl(urls, work));
      };
      const auto ours = [&] {
        const auto run = runSession(urls, work / "state", total);
        sessionRates.push_back(megabytes / run.seconds);
        rise = std::max(rise, run.residentRiseKilobytes);
      };
      if (round % 2) {
        ours();
        curl();
      } else {
        curl();
        ours();
      }
    }
    const double process = spreadOf(processSeconds).median;
    std::vector<double> curlRates;
    for (double seconds : curlSeconds) curlRates.push_back(megabytes / (seconds - process));
    const Spread c = spreadOf(curlRates), o = spreadOf(sessionRates);
    std::printf("%8ld %8.0f (%6.0f-%6.0f) %8.0f (%6.0f-%6.0f) %7.2fx %16ld\n", mb, c.median, c.least, c.greatest,
                o.median, o.least, o.greatest, o.median / c.median, rise);
    std::fflush(stdout);
  }
  server.closeInput();
  server.wait();
  std::filesystem::remove_all(work);
  return 0;
}
