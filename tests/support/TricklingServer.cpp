/*
 * Serves a fixed body through cpp-httplib on its own thread, writing it one byte per `pause()`.
 * The destructor sets `stopping_` under the mutex and notifies, so any waiting pause returns false
 * and ends its response. It then stops the server and joins the thread.
 */
#include "tests/support/TricklingServer.hpp"

#include <stdexcept>

#include <httplib.h>

namespace ltv::test {

struct TricklingServer::Server {
  httplib::Server http;
};

TricklingServer::TricklingServer(std::string body, std::chrono::milliseconds interval)
    : server_(std::make_unique<Server>()), body_(std::move(body)), interval_(interval) {
  auto handler = [this](const httplib::Request&, httplib::Response& response) {
    ++requests_;
    response.set_content_provider(body_.size(), "application/json",
                                  [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // Returning false aborts the response.
                                    if (!pause()) return false;
                                    return sink.write(body_.data() + offset, 1);
                                  });
  };
  // One request per connection: nothing is left open for the stop to wait on.
  server_->http.set_keep_alive_max_count(1);
  server_->http.Get(".*", handler);
  server_->http.Post(".*", handler);
  port_ = server_->http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the trickling server could not bind to 127.0.0.1");
  thread_ = std::thread([this] { server_->http.listen_after_bind(); });
  while (!server_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TricklingServer::~TricklingServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_->http.stop();
  thread_.join();
}

std::string TricklingServer::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool TricklingServer::pause() {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value: true once stopping, so pause gives false; after a
  // timeout without stopping, pause gives true.
  return !stopped_.wait_for(lock, interval_, [&] { return stopping_; });
}

}  // namespace ltv::test
