#pragma once

// A server stand-in on 127.0.0.1 that answers every request with 200, a Content-Length of the
// whole body, and then the body one byte per interval: a transfer that never stalls and still
// takes as long as the test wants.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ltv::test {

class TricklingServer {
 public:
  TricklingServer(std::string body, std::chrono::milliseconds interval);
  ~TricklingServer();  // stops: a body under way breaks off
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  std::string address() const;  // "http://127.0.0.1:PORT"
  int requestCount() const { return requests_; }

 private:
  bool pause();  // false once stopping
  struct Server;
  std::unique_ptr<Server> server_;
  std::string body_;
  std::chrono::milliseconds interval_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ltv::test
