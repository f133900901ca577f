#pragma once

// The bridge over a pair of file descriptors (standard input and output by default): one JSON
// message per line each way. The end of the input ends the transport.

#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

#include "platform/shell/Bridge.hpp"

namespace ltv::shell {

class StdioTransport {
 public:
  // Neither descriptor is closed here; both stay the caller's.
  explicit StdioTransport(Bridge& bridge, int inputFd = STDIN_FILENO, int outputFd = STDOUT_FILENO);
  ~StdioTransport();  // stop()
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Reads on a thread of its own; onEnd runs on that thread once the input has ended (or failed).
  // The peer stays connected until stop(), so the calls it sent last still get their answers and
  // events while the application drains the bridge.
  void start(std::function<void()> onEnd);
  // Stops reading without calling onEnd, waits for the reader and disconnects the peer.
  void stop();

 private:
  void readLoop(const std::function<void()>& onEnd);
  Bridge& bridge_;
  int inputFd_;
  int wakeFd_;
  std::shared_ptr<Client> client_;
  std::thread reader_;
};

}  // namespace ltv::shell
