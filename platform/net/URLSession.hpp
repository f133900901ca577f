#pragma once

// The shared URL session: plain data tasks for absolute URLs (file URLs included), without any
// header of their own. Completions run on the session's own serial queue, never the main one.

#include <functional>
#include <string>

#include "platform/dispatch/Queues.hpp"
#include "platform/net/HttpMessage.hpp"

namespace ltv::net {

class URLSession {
 public:
  static URLSession& shared();

  // The answer's data whatever its status, or a transport error (no file, no connection).
  void dataTask(const std::string& url, std::function<void(HttpResult)> completion);
  dispatch::SerialQueue& delegateQueue() { return queue_; }

 private:
  URLSession();
  dispatch::SerialQueue queue_;
};

}  // namespace ltv::net
