#pragma once

// The HTTP client: the requests of a client share one curl multi handle, so many are in flight at
// once and connections to a host are reused. A request sent while no other is in flight goes out
// from the sending thread (unless another thread drives the handle at that moment), else from the
// client's worker thread, which receives the answers. Each completion runs on the queue its
// request names; for a serial queue with nothing else to run, the worker runs it as that queue's
// task, and a stand-in thread drives the transfers meanwhile once it takes more than a moment.
//
// Nothing waits forever: a connection that is not made within `connect`, a transfer that moves
// no byte for `stall` (waiting for the answer included), or one that has not ended within
// `total` (redirects included; requests may opt out) ends in a transport error.
//
// Redirects are followed here, at most 5, HTTP(S) only: 307 and 308 keep the method and body;
// 301, 302 and 303 are followed by a GET only, and any other request gets the 3xx as its answer
// (a POST must never turn into a GET). A redirect to another scheme, host or port loses every
// header of the request but its content type, or is not followed at all for a request that keeps
// to its origin. A request with a control character in a header is refused before it is sent.
// A request other than a GET goes out on a fresh connection, so that the transfer library never
// sends it twice after a kept-alive connection turns out closed, and that connection is closed
// after it, so that it holds none of the server's workers idle.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/Queues.hpp"
#include "platform/net/HttpMessage.hpp"

namespace ltv::net {

struct TransferLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds stall{std::chrono::seconds(30)};
  std::chrono::milliseconds total{std::chrono::seconds(120)};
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
