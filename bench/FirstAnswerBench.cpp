// A start to the first answer, as whole processes: `App --stdio` answering one "getDeviceData"
// read from its standard input, beside `bare_store_start` (the same store opened with the sqlite3
// C API, the same rows read, one line answered), both started by this run, in pairs whose order
// alternates. Each run counts from the spawn to the first line on standard output, to the exit
// (the end of input ends both, so the teardown counts too), and from that line to the exit; CPU
// is the child's user and system time, memory its peak resident size. Prints the medians with
// their ranges, and the ratios of the medians.
//
// usage: first_answer_bench [RUNS]   (default 20; LTV_BENCH_APP names another build of App)

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Spread.hpp"
#include "tests/support/TempDir.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double firstAnswerMs = 0;
  double exitMs = 0;
  double cpuMs = 0;
  double peakMB = 0;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double millis(const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; }

// Runs the program with the file as its standard input and standard error discarded.
Run runOnce(const std::vector<std::string>& argv, const std::string& input) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }

  Run run;
  std::string answer;
  char buffer[4096];
  bool answered = false;
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, std::size_t(n));
    if (!answered && answer.find('\n') != std::string::npos) {
      run.firstAnswerMs = millis(Clock::now() - start);
      answered = true;
    }
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.exitMs = millis(Clock::now() - start);
  run.cpuMs = millis(usage.ru_utime) + millis(usage.ru_stime);
  run.peakMB = double(usage.ru_maxrss) / 1024.0;
  if (!answered || answer.find("\"resolved\":true") == std::string::npos || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " did not answer the call and end cleanly: " + answer);
  return run;
}

using ltv::bench::Spread;
using ltv::bench::spreadOf;

struct Spreads {
  Spread firstAnswerMs, exitMs, afterAnswerMs, cpuMs, peakMB;
};

Spreads spreadsOf(const std::vector<Run>& runs) {
  std::vector<double> first, exit, afterAnswer, cpu, peak;
  for (const auto& r : runs) {
    first.push_back(r.firstAnswerMs);
    exit.push_back(r.exitMs);
    afterAnswer.push_back(r.exitMs - r.firstAnswerMs);
    cpu.push_back(r.cpuMs);
    peak.push_back(r.peakMB);
  }
  return {spreadOf(first), spreadOf(exit), spreadOf(afterAnswer), spreadOf(cpu), spreadOf(peak)};
}

void printRow(const char* name, const Spreads& s) {
  std::printf("%-18s", name);
  for (const Spread& x : {s.firstAnswerMs, s.exitMs, s.afterAnswerMs, s.cpuMs})
    std::printf(" %7.2f ms (%6.2f-%6.2f)", x.median, x.least, x.greatest);
  std::printf(" %7.2f MB (%5.2f-%5.2f)\n", s.peakMB.median, s.peakMB.least, s.peakMB.greatest);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const char* other = std::getenv("LTV_BENCH_APP");
  const std::string app = other && *other ? other : LTV_APP_PROGRAM;

  ltv::test::TempDir folder;
  const auto dataDir = folder / "data";
  std::filesystem::create_directories(dataDir);
  const auto call = (folder / "call").string();
  std::ofstream(call) << R"({"id":"1","plugin":"LtvDatabase","method":"getDeviceData"})"
                      << "\n";
  const std::vector<std::string> appArgv{app, "--stdio", "--data-dir", dataDir.string()};
  const std::vector<std::string> bareArgv{LTV_BARE_PROGRAM, (dataDir / "default.store").string()};

  try {
    // The first start makes the store; one more of each warms the page cache.
    runOnce(appArgv, call);
    runOnce(appArgv, call);
    runOnce(bareArgv, call);
    std::vector<Run> appRuns, bareRuns;
    for (int i = 0; i < runs; ++i) {
      if (i % 2) {
        appRuns.push_back(runOnce(appArgv, call));
        bareRuns.push_back(runOnce(bareArgv, call));
      } else {
        bareRuns.push_back(runOnce(bareArgv, call));
        appRuns.push_back(runOnce(appArgv, call));
      }
    }
    const Spreads a = spreadsOf(appRuns), b = spreadsOf(bareRuns);
    std::printf("%d paired runs, median (range)\n%-18s %-26s %-26s %-26s %-26s %-26s\n", runs, "", "first answer",
                "exit", "answer to exit", "CPU", "peak memory");
    printRow("App --stdio", a);
    printRow("bare_store_start", b);
    std::printf("%-18s", "ratio of medians");
    for (const auto& [ours, bare] :
         {std::pair{a.firstAnswerMs, b.firstAnswerMs}, std::pair{a.exitMs, b.exitMs},
          std::pair{a.afterAnswerMs, b.afterAnswerMs}, std::pair{a.cpuMs, b.cpuMs}, std::pair{a.peakMB, b.peakMB}})
      std::printf(" %7.2fx %18s", ours.median / bare.median, "");
    std::printf("\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first_answer_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
