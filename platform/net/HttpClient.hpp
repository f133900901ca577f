#pragma once

// The HTTP client: every request of a client runs on one worker thread that drives a curl multi
// handle, so many requests are in flight at once and connections to a host are reused. Each
// completion runs on the queue its request names.
//
// Nothing waits forever: a connection that is not made within `connect`, or a transfer that
// moves no byte for `stall` (waiting for the answer included), ends in a transport error.
// Redirects are followed (at most 5, HTTP(S) only); a header of the request such as
// "Authorization" is not sent to another host.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/Queues.hpp"
#include "platform/net/HttpMessage.hpp"

namespace ltv::net {

struct TransferLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds stall{std::chrono::seconds(30)};
};

class HttpClient {
 public:
  using Completion = std::function<void(HttpResult)>;

  explicit HttpClient(TransferLimits limits = {});
  // Requests still in flight complete with a transport error ("cancelled").
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Returns at once; the completion runs once, on the queue, which must outlive the request.
  void send(HttpRequest request, dispatch::Executor& queue, Completion completion);

  // The process's client; tests install one with other limits (nullptr restores the default).
  static std::shared_ptr<HttpClient> shared();
  static void install(std::shared_ptr<HttpClient> client);

  struct Engine;
 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace ltv::net
