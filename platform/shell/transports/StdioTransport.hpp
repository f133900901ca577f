#pragma once

// The bridge over a pair of file descriptors (standard input and output by default): one JSON
// message per line each way. The end of the input ends the transport.
//
// A line longer than the limit is refused ({"error": ...}) and skipped without being held; while
// many of the peer's calls wait, the input is not read, so a flood stays in the pipe.

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "platform/shell/Bridge.hpp"

namespace ltv::shell {

class StdioTransport {
 public:
  // Neither descriptor is closed here; both stay the caller's.
  static constexpr std::size_t defaultMaxLineBytes = 64 * 1024 * 1024;
  static constexpr std::size_t maxWaitingCalls = 1024;

  explicit StdioTransport(Bridge& bridge, int inputFd = STDIN_FILENO, int outputFd = STDOUT_FILENO,
                          std::size_t maxLineBytes = defaultMaxLineBytes);
  ~StdioTransport();  // stop()
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Reads on a thread of its own, and returns once that thread runs; onEnd runs on that thread
  // once the input has ended (or failed).
  // The peer stays connected until stop(), so the calls it sent last still get their answers and
  // events while the application drains the bridge.
  void start(std::function<void()> onEnd);
  // Stops reading without calling onEnd, waits for the reader and disconnects the peer.
  void stop();

 private:
  void readLoop(const std::function<void()>& onEnd);
  Bridge& bridge_;
  int inputFd_;
  std::size_t maxLineBytes_;
  int wakeFd_;
  std::stop_source stopping_;
  std::shared_ptr<Client> client_;
  std::thread reader_;
};

}  // namespace ltv::shell
