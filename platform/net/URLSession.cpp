#include "platform/net/URLSession.hpp"

#include "platform/net/HttpClient.hpp"

namespace ltv::net {

URLSession::URLSession() : queue_("URLSession.shared") {}

URLSession& URLSession::shared() {
  static auto* session = new URLSession();  // never destroyed: its queue may still run tasks at exit
  return *session;
}

void URLSession::dataTask(const std::string& url, std::function<void(HttpResult)> completion) {
  HttpRequest request;
  request.url = url;
  request.allowFileUrls = true;
  // Covers come at whatever pace the network allows; only a stall ends them.
  request.hasTotalDeadline = false;
  HttpClient::shared()->send(std::move(request), queue_, std::move(completion));
}

}  // namespace ltv::net
