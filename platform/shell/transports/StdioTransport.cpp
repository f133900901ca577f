#include "platform/shell/transports/StdioTransport.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/dispatch/Mutex.hpp"
#include "platform/foundation/Memory.hpp"
#include "platform/shell/Protocol.hpp"

namespace ltv::shell {

namespace {

class LineWriter final : public Client {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void send(std::string message) override {
    message += '\n';
    dispatch::Lock lock(mutex_);
    std::string_view rest = message;
    while (!broken_ && !rest.empty()) {
      ssize_t written = ::write(fd_, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      // A reader that went away stays away; later messages are dropped instead of failing again.
      broken_ = written <= 0;
      if (!broken_) rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  int fd_;
  dispatch::Mutex mutex_;
  bool broken_ LTV_GUARDED_BY(mutex_) = false;
};

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

StdioTransport::StdioTransport(Bridge& bridge, int inputFd, int outputFd, std::size_t maxLineBytes)
    : bridge_(bridge),
      inputFd_(inputFd),
      maxLineBytes_(maxLineBytes),
      wakeFd_(::eventfd(0, EFD_CLOEXEC)),
      client_(std::make_shared<LineWriter>(outputFd)) {
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StdioTransport::~StdioTransport() {
  stop();
  ::close(wakeFd_);
}

void StdioTransport::start(std::function<void()> onEnd) {
  bridge_.connect(client_);
  // A new thread may wait on the caller's processor until the caller sleeps or its time is up;
  // the caller waits instead, as the peer's first call is what the peer waits for.
  std::latch running(1);
  reader_ = std::thread([this, &running, onEnd = std::move(onEnd)] {
    running.count_down();
    readLoop(onEnd);
  });
  running.wait();
}

void StdioTransport::stop() {
  if (!reader_.joinable()) return;
  // onEnd may stop the transport from the reader itself, which is about to return anyway.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else {
    stopping_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t woken = ::write(wakeFd_, &one, sizeof one);
    reader_.join();
  }
  bridge_.disconnect(client_);
}

void StdioTransport::readLoop(const std::function<void()>& onEnd) {
  std::string line;       // the line so far, without its newline
  bool overlong = false;  // the line passed the limit: the rest of it is skipped
  // The last line of what was read, with nothing after it, is most often a call the peer waits
  // for before it sends more (one call, one answer): its plug-in may run it here.
  auto deliver = [&](Bridge::Handover handover) {
    if (!overlong && !isBlank(line)) bridge_.receive(client_, line, handover);
    line.clear();
    if (line.capacity() >= worthReleasingBytes) std::string().swap(line);
    overlong = false;
  };
  char chunk[64 * 1024];
  for (;;) {
    if (!bridge_.waitForRoom(*client_, maxWaitingCalls, stopping_.get_token())) return;
    pollfd watched[2] = {{.fd = inputFd_, .events = POLLIN, .revents = 0},
                         {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) return;
    ssize_t got = ::read(inputFd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    // Each byte is looked at once, however long the line.
    std::string_view rest(chunk, static_cast<std::size_t>(got));
    for (;;) {
      const std::size_t newline = rest.find('\n');
      const std::string_view piece = rest.substr(0, newline);
      if (!overlong && line.size() + piece.size() > maxLineBytes_) {
        overlong = true;
        std::string().swap(line);
        client_->send(
            badMessageReply(BadMessage{.why = "message is longer than " + std::to_string(maxLineBytes_) + " bytes"}));
      }
      if (!overlong) line.append(piece);
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
      deliver(rest.empty() ? Bridge::Handover::runHereIfIdle : Bridge::Handover::queue);
    }
  }
  // The last line may lack its newline.
  deliver(Bridge::Handover::queue);
  if (onEnd) onEnd();
}

}  // namespace ltv::shell
