// The bridge under heavy clients, each row beside a baseline of the same run:
// - "getAllLogs" answered through the bridge beside reading the same rows from bare SQLite, with
//   and without parsing each body;
// - 20 WebSocket clients, half their calls "getAllLogs" over 20,000 entries, beside the floor of
//   reading those rows from bare SQLite as often, one read after the other;
// - the program's memory under a flood of 100,000 calls on standard input, and around one
//   "getAllLogs" of 100,000 entries, beside the same program at rest;
// - a 200 MB line on standard input beside reading it with bare read().

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "App/App/plugins/LtvLogger.hpp"
#include "bench/BenchData.hpp"
#include "platform/foundation/Memory.hpp"
#include "platform/shell/Bridge.hpp"
#include "platform/shell/transports/StdioTransport.hpp"
#include "platform/shell/transports/WebSocketTransport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace {

using ltv::Json;
using ltv::bench::BenchData;

// Keeps only how many messages came and their size, so the bridge is what is measured.
class CountingClient final : public ltv::shell::Client {
 public:
  // Called by the bridge, possibly from another thread. It counts and sums sizes under the mutex,
  // then wakes every waitFor so each can recheck its count.
  void send(std::string message) override {
    std::lock_guard lock(mutex_);
    ++count_;
    bytes_ += message.size();
    arrived_.notify_all();
  }
  // Blocks until at least `count` messages have come in total since the client was made, not since
  // the last call. Callers pass a running total (1, 2, 3, ...), so each wait returns on exactly
  // the newest answer.
  void waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return count_ >= count; });
  }
  // Read under the lock because the bridge may still be sending from another thread.
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// Every sender of this call reuses the id "1", and each one waits for the answer before sending it
// again.
const std::string getAllLogsCall = R"({"id":"1","plugin":"LtvLogger","method":"getAllLogs"})";

// Times one call through the bridge up to its answer. `answers` counts the calls sent, so
// waitFor(++answers) returns only after this iteration's answer. Items processed are iterations ×
// 10,000 entries, so the rate is log rows per second.
void BM_getAllLogsCall(benchmark::State& state) {
  BenchData data;
  data.addLogEntries(static_cast<int>(state.range(0)));
  ltv::shell::Bridge bridge;
  bridge.registerPluginInstance(std::make_unique<LtvLogger>());
  auto client = std::make_shared<CountingClient>();
  std::size_t answers = 0;
  const double cpuStart = ltv::bench::processCpuMs();
  for (auto _ : state) {
    bridge.receive(client, getAllLogsCall);
    client->waitFor(++answers);
  }
  // The count covers every thread of the process, including those the bridge hands work to. It is
  // divided by the number of iterations.
  ltv::bench::reportProcessCpu(state, cpuStart);
  // The mean answer size: total bytes of all answers divided by the number of calls.
  state.counters["answer_bytes"] = static_cast<double>(client->bytes() / answers);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_getAllLogsCall)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Every body of the log table as SQLite hands it over; `visit` sees each.
template <class Visit>
void readLogBodies(const std::filesystem::path& file, Visit visit) {
  // The store is opened and closed on each call, so every iteration of a caller pays for the open
  // as well.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the store");
  }
  sqlite3_stmt* select = nullptr;
  // The view passed to `visit` points into SQLite's own buffer and is valid only until the next
  // step. A visitor that keeps the text must copy it, as Json::parse does by building a value.
  sqlite3_prepare_v2(db, R"(SELECT body FROM "LogEntry" ORDER BY row)", -1, &select, nullptr);
  while (sqlite3_step(select) == SQLITE_ROW) {
    visit(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                           static_cast<std::size_t>(sqlite3_column_bytes(select, 0))));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}

// Baseline for BM_getAllLogsCall: the same 10,000 rows are read, and only their lengths are
// summed.
void BM_bareSqliteRows(benchmark::State& state) {
  BenchData data;
  data.addLogEntries(static_cast<int>(state.range(0)));
  const double cpuStart = ltv::bench::processCpuMs();
  for (auto _ : state) {
    std::size_t bytes = 0;
    readLogBodies(data.storeFile(), [&](std::string_view body) { bytes += body.size(); });
    // Keeps the sum observed, so the compiler cannot drop the read loop.
    benchmark::DoNotOptimize(bytes);
  }
  ltv::bench::reportProcessCpu(state, cpuStart);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_bareSqliteRows)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The same read, with each body also parsed into a Json. This sits between bare rows and a full
// bridge answer; no CPU counter is reported here.
void BM_bareSqliteRowsParsed(benchmark::State& state) {
  BenchData data;
  data.addLogEntries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<Json> entries;
    readLogBodies(data.storeFile(), [&](std::string_view body) { entries.push_back(Json::parse(body)); });
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_bareSqliteRowsParsed)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Each iteration makes 20 × 20 = 400 calls, and 200 of them are getAllLogs over 20,000 entries.
constexpr int loadClients = 20;
constexpr int loadCallsPerClient = 20;
constexpr int loadEntries = 20'000;

void BM_mixedLoadOverWebSockets(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  BenchData data;
  data.addLogEntries(loadEntries);
  ltv::shell::Bridge bridge;
  bridge.registerPluginInstance(std::make_unique<LtvLogger>());
  // Clients connect to the port this transport reports, and put its token in the request target
  // built next.
  ltv::shell::WebSocketTransport server(bridge, {});
  const std::string target = "/bridge?token=" + server.token();
  std::vector<double> latencies;
  std::size_t received = 0;
  std::mutex latenciesMutex;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < loadClients; ++c) {
      // Each client thread has its own io_context and socket, and makes its calls one after the
      // other. Even i are getAllLogs and odd i are info calls. An id such as "3-7" joins the
      // client and the call number, so ids are unique across clients.
      clients.emplace_back([&, c] {
        asio::io_context io;
        websocket::stream<asio::ip::tcp::socket> socket(io);
        socket.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
        socket.handshake("127.0.0.1:" + std::to_string(server.port()), target);
        std::vector<double> own;
        std::size_t bytes = 0;
        boost::beast::flat_buffer buffer;
        for (int i = 0; i < loadCallsPerClient; ++i) {
          const std::string id = std::to_string(c) + "-" + std::to_string(i);
          const std::string call =
              i % 2 == 0 ? R"({"id":")" + id + R"(","plugin":"LtvLogger","method":"getAllLogs"})"
                         : R"({"id":")" + id +
                               R"(","plugin":"LtvLogger","method":"info","options":{"tag":"load","message":"call )" +
                               id + "\"}}";
          const auto start = std::chrono::steady_clock::now();
          socket.write(asio::buffer(call));
          // Cleared so that the buffer holds only this answer. read returns the size of that
          // message, which is added to `bytes`.
          buffer.clear();
          bytes += socket.read(buffer);
          own.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        socket.close(websocket::close_code::normal);
        // Each thread merges its latencies and byte count once, at its end, so the threads don't
        // contend for the lock during their calls.
        std::lock_guard lock(latenciesMutex);
        latencies.insert(latencies.end(), own.begin(), own.end());
        received += bytes;
      });
    }
    for (auto& client : clients) client.join();
  }
  // Sorting turns percentiles into indexes. With 400 latencies, p50 is latencies[200] and p99 is
  // latencies[396].
  std::sort(latencies.begin(), latencies.end());
  // kIsRate divides the call count by the run's time. With UseRealTime this gives calls per
  // wall-clock second.
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["received_MB"] = static_cast<double>(received) / (1024 * 1024);
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_mixedLoadOverWebSockets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_mixedLoadFloorBareSqlite(benchmark::State& state) {
  BenchData data;
  data.addLogEntries(loadEntries);
  for (auto _ : state) {
    // 20 × 20 / 2 = 200 full reads on one thread, as many as the getAllLogs calls the clients
    // make, with no transport involved.
    for (int i = 0; i < loadClients * loadCallsPerClient / 2; ++i) {
      std::size_t bytes = 0;
      readLogBodies(data.storeFile(), [&](std::string_view body) { bytes += body.size(); });
      benchmark::DoNotOptimize(bytes);
    }
  }
}
BENCHMARK(BM_mixedLoadFloorBareSqlite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of a process in MB, as /proc tells: "VmRSS" now, "VmHWM" at its peak.
double memoryMB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // A line such as "VmHWM:   123456 kB" yields 123456, because stod skips the spaces and stops
    // at " kB". That is divided by 1024, giving about 120.6 MB.
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  throw std::runtime_error("no " + field);
}

// Each line read counts as one answer. Any line not arriving within 60 seconds throws.
void readAnswers(ltv::test::ChildProcess& app, int count) {
  for (int i = 0; i < count; ++i) {
    if (!app.readLine(std::chrono::seconds(60))) throw std::runtime_error("the program stopped answering");
  }
}

// The first call gets the program past its start, so VmHWM is read at rest. A second thread then
// writes 100,000 calls while this thread reads the answers. peak_over_rest is the peak divided by
// that resting figure.
void BM_stdioFloodMemory(benchmark::State& state) {
  BenchData data;
  const int calls = 100'000;
  for (auto _ : state) {
    ltv::test::ChildProcess app({LTV_APP_PROGRAM, "--stdio", "--data-dir", data.dir().string()});
    app.writeLine(R"({"id":"0","plugin":"LtvLogger","method":"removeAllListeners"})");
    readAnswers(app, 1);
    const double atRest = memoryMB(app.pid(), "VmHWM");
    // Writing and reading on separate threads keeps both pipes draining. Writing every call first
    // from this thread could block once the unread answers filled the program's output pipe.
    auto writer = std::async(std::launch::async, [&] {
      for (int i = 1; i <= calls; ++i) {
        app.writeLine(R"({"id":")" + std::to_string(i) + R"(","plugin":"LtvLogger","method":"removeAllListeners"})");
      }
    });
    readAnswers(app, calls);
    // Called after all answers have arrived; it rethrows anything the writer threw.
    writer.get();
    const double peak = memoryMB(app.pid(), "VmHWM");
    state.counters["at_rest_MB"] = atRest;
    state.counters["flood_peak_MB"] = peak;
    state.counters["peak_over_rest"] = peak / atRest;
    // Closing standard input ends the program, and wait allows it 60 seconds to exit.
    app.closeInput();
    app.wait(std::chrono::seconds(60));
  }
}
BENCHMARK(BM_stdioFloodMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_stdioLargeAnswerMemory(benchmark::State& state) {
  BenchData data;
  data.addLogEntries(100'000);
  // The store is written by this process, and its connections are closed before the child opens
  // the same file.
  ltv::store::Store::closeIdleConnections();
  for (auto _ : state) {
    ltv::test::ChildProcess app({LTV_APP_PROGRAM, "--stdio", "--data-dir", data.dir().string()});
    app.writeLine(R"({"id":"0","plugin":"LtvLogger","method":"removeAllListeners"})");
    readAnswers(app, 1);
    const double before = memoryMB(app.pid(), "VmRSS");
    app.writeLine(getAllLogsCall);
    readAnswers(app, 1);
    // The memory goes back a while after the last large answer.
    std::this_thread::sleep_for(2 * ltv::releaseDelay);
    const double after = memoryMB(app.pid(), "VmRSS");
    state.counters["rss_before_MB"] = before;
    // VmHWM here is the high-water mark, including whatever building the large answer needed.
    state.counters["peak_MB"] = memoryMB(app.pid(), "VmHWM");
    state.counters["rss_after_MB"] = after;
    // A value near 1 means the memory taken by the answer was given back.
    state.counters["after_over_before"] = after / before;
    app.closeInput();
    app.wait(std::chrono::seconds(60));
  }
}
BENCHMARK(BM_stdioLargeAnswerMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 209,715,200 bytes, sent as 200 chunks of 1 MB.
constexpr std::size_t longLineBytes = 200 * 1024 * 1024;

// A pipe whose writer sends one line of `bytes` bytes, then ends.
struct LinePipe {
  // fds[0] is the read end, left to the reader; fds[1] is the write end, which the writer thread
  // closes.
  int fds[2];
  std::thread writer;
  // The writer starts at once and blocks whenever the pipe is full. The reader must therefore
  // drain fds[0] to its end, or the join in the destructor never returns.
  explicit LinePipe(std::size_t bytes) {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    writer = std::thread([this, bytes] {
      const std::string chunk(1024 * 1024, 'a');
      // Only whole chunks are sent, so the size is rounded up to a multiple of 1 MB. A short or
      // failed write stops the loop early.
      for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
        if (::write(fds[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      }
      // The newline ends the line, and the close that follows gives the reader end of file.
      [[maybe_unused]] ssize_t end = ::write(fds[1], "\n", 1);
      ::close(fds[1]);
    });
  }
  ~LinePipe() {
    // The join comes first, so the read end stays open for as long as the writer may write.
    writer.join();
    ::close(fds[0]);
  }
};

// No plugin is registered, and the answers go to /dev/null. Bytes processed are 200 MB per
// iteration.
void BM_stdioLongLine(benchmark::State& state) {
  ltv::shell::Bridge bridge;
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    LinePipe input(longLineBytes);
    std::promise<void> ended;
    ltv::shell::StdioTransport transport(bridge, input.fds[0], out);
    // The callback sets the promise, so the wait returns once the transport calls it. stop follows
    // only after that.
    transport.start([&] { ended.set_value(); });
    ended.get_future().wait();
    transport.stop();
  }
  ::close(out);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(longLineBytes));
}
BENCHMARK(BM_stdioLongLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the long line: the same pipe read in 64 KB pieces. Newlines are counted so that
// every byte is looked at, as a line reader must.
void BM_bareReadLongLine(benchmark::State& state) {
  for (auto _ : state) {
    LinePipe input(longLineBytes);
    char chunk[64 * 1024];
    std::size_t newlines = 0;
    // The loop ends when read returns 0 at end of file, or -1 on error.
    for (ssize_t got; (got = ::read(input.fds[0], chunk, sizeof chunk)) > 0;) {
      newlines += std::count(chunk, chunk + got, '\n');
    }
    benchmark::DoNotOptimize(newlines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(longLineBytes));
}
BENCHMARK(BM_bareReadLongLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
