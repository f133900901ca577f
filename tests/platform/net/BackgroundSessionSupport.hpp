#pragma once

// For the background session's tests: a delegate that records its callbacks (and moves finished
// files out of the way, as the downloader does), and a stand-in HTTP server that answers every
// request with the same raw bytes, for bodies that do not match their length, drops and stalls.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/BackgroundSession.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {

struct SessionEvent {
  enum class Kind { Progress, Finished, Completed, AllEventsDone };
  Kind kind = Kind::Progress;
  std::uint64_t task = 0;
  std::string description;
  std::int64_t bytesWritten = 0;
  std::int64_t totalBytesWritten = 0;
  std::int64_t totalBytesExpected = 0;
  std::filesystem::path location;  // where the session put the finished file
  std::filesystem::path movedTo;   // where the delegate moved it
  std::optional<net::TransferError> error;
  std::optional<long> httpStatus;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

class RecordingDelegate final : public net::BackgroundSessionDelegate {
 public:
  explicit RecordingDelegate(std::filesystem::path moveTo) : moveTo_(std::move(moveTo)) {
    std::filesystem::create_directories(moveTo_);
  }

  void didWriteData(net::BackgroundSession&, net::DownloadTask& task, std::int64_t bytesWritten,
                    std::int64_t totalBytesWritten, std::int64_t totalBytesExpected) override {
    SessionEvent event = eventOf(SessionEvent::Kind::Progress, task);
    event.bytesWritten = bytesWritten;
    event.totalBytesWritten = totalBytesWritten;
    event.totalBytesExpected = totalBytesExpected;
    add(std::move(event));
  }

  void didFinishDownloadingTo(net::BackgroundSession&, net::DownloadTask& task,
                              const std::filesystem::path& location) override {
    SessionEvent event = eventOf(SessionEvent::Kind::Finished, task);
    event.location = location;
    event.movedTo = moveTo_ / std::to_string(task.taskIdentifier());
    std::filesystem::rename(location, event.movedTo);
    add(std::move(event));
  }

  void didCompleteWithError(net::BackgroundSession&, net::DownloadTask& task,
                            const std::optional<net::TransferError>& error) override {
    SessionEvent event = eventOf(SessionEvent::Kind::Completed, task);
    event.error = error;
    add(std::move(event));
  }

  void didFinishEventsForBackgroundSession(net::BackgroundSession&) override {
    SessionEvent event;
    event.kind = SessionEvent::Kind::AllEventsDone;
    add(std::move(event));
  }

  // Waits until the events satisfy the condition; false when the patience ran out.
  bool waitUntil(const std::function<bool(const std::vector<SessionEvent>&)>& condition,
                 std::chrono::milliseconds timeout = patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(events_); });
  }
  bool waitForCompletions(std::size_t count) {
    return waitUntil([&](const auto& events) { return countOf(events, SessionEvent::Kind::Completed) >= count; });
  }

  std::vector<SessionEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<SessionEvent> eventsOf(std::uint64_t task) const {
    auto all = events();
    std::erase_if(all, [&](const auto& e) { return e.task != task || e.kind == SessionEvent::Kind::AllEventsDone; });
    return all;
  }

  static std::size_t countOf(const std::vector<SessionEvent>& events, SessionEvent::Kind kind) {
    return static_cast<std::size_t>(std::ranges::count_if(events, [&](const auto& e) { return e.kind == kind; }));
  }

 private:
  static SessionEvent eventOf(SessionEvent::Kind kind, net::DownloadTask& task) {
    SessionEvent event;
    event.kind = kind;
    event.task = task.taskIdentifier();
    event.description = task.taskDescription();
    event.httpStatus = task.httpStatus();
    return event;
  }
  void add(SessionEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  std::filesystem::path moveTo_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionEvent> events_;
};

// Answers each request, once its headers arrived, with the next of its answers (the last one
// again once they run out); then closes the connection, keeps it open and silent until the
// server is destroyed (`hang`), or reads the next request on it (`keepAlive`).
class StandInServer {
 public:
  struct Answer {
    std::string bytes;
    bool hang = false;
    bool keepAlive = false;
    std::string after;  // written on its own once the test releases it (the answer is out by then)
  };

  StandInServer(std::string answer, bool hang) : StandInServer(std::vector<Answer>{{std::move(answer), hang}}) {}
  explicit StandInServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("the stand-in server cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~StandInServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);  // a kept connection waiting for a request
    }
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }

  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

  // The requests' header blocks in order, and the connection each came on (counted from 1).
  struct Request {
    std::string headers;
    int connection = 0;
  };
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Answers written whole, with what followed them.
  int answered() const { return answered_; }
  void releaseAfter() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void serve() {
    for (int connections = 1;; ++connections) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      {
        std::lock_guard lock(mutex_);
        current_ = connection;
      }
      std::string pending;
      for (bool open = true; open;) {
        std::string request = std::move(pending);
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(connection, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) break;
        pending = request.substr(end + 4);
        Answer answer;
        {
          std::lock_guard lock(mutex_);
          answer = answers_[std::min(requests_.size(), answers_.size() - 1)];
          requests_.push_back({request.substr(0, end), connections});
        }
        // The client may have closed the connection meanwhile: no SIGPIPE.
        (void)!::send(connection, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
        if (!answer.after.empty()) {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return released_ || stopping_; });
          lock.unlock();
          (void)!::send(connection, answer.after.data(), answer.after.size(), MSG_NOSIGNAL);
        }
        ++answered_;
        if (answer.hang) {
          std::lock_guard lock(mutex_);
          held_.push_back(std::exchange(connection, -1));
        }
        open = answer.keepAlive;
      }
      std::lock_guard lock(mutex_);
      current_ = -1;
      if (connection >= 0) ::close(connection);
    }
  }

  std::vector<Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  int current_ = -1;
  std::vector<Request> requests_;
  std::atomic<int> answered_{0};
  std::vector<int> held_;  // hanging connections, open until the server goes
  std::thread thread_;
};

}  // namespace ltv::test
