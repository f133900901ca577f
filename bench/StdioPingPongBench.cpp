// One call over --stdio answered before the next is sent, beside a program that parses the same
// lines and writes the same answers (the floor of the pipe and the JSON), both started by this
// run. Figures: the median and the 99th percentile of the round trips.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace {

constexpr int kRoundTrips = 20'000;

void pingPong(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    ltv::test::ChildProcess program(argv);
    const std::string call = R"({"id":"7","plugin":"LtvLogger","method":"removeAllListeners"})";
    std::vector<double> micros;
    micros.reserve(kRoundTrips);
    for (int i = 0; i < kRoundTrips + 100; ++i) {
      const auto start = std::chrono::steady_clock::now();
      program.writeLine(call);
      if (!program.readLine(std::chrono::seconds(30))) {
        state.SkipWithError("the program stopped answering");
        return;
      }
      const auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      if (i >= 100) micros.push_back(took);  // the first ones warm the caches up
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    program.closeInput();
    program.wait(std::chrono::seconds(30));
  }
}

// LTV_BENCH_APP names another build of the program, to compare builds in one run.
void BM_stdioPingPong(benchmark::State& state) {
  ltv::test::TempDir dataDir;
  const char* other = std::getenv("LTV_BENCH_APP");
  pingPong(state, {other && *other ? other : LTV_APP_PROGRAM, "--stdio", "--data-dir", dataDir.path().string()});
}
BENCHMARK(BM_stdioPingPong)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_echoPingPong(benchmark::State& state) { pingPong(state, {LTV_ECHO_PROGRAM}); }
BENCHMARK(BM_echoPingPong)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
