#include "tests/support/MediaFileServer.hpp"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ltv::test {

MediaFileServer::MediaFileServer(std::string folder)
    : main_(std::make_unique<httplib::Server>()),
      otherHost_(std::make_unique<httplib::Server>()),
      otherPort_(std::make_unique<httplib::Server>()) {
  main_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    // Recorded before the token check, so rejected requests show up in requests() too. record()
    // takes mutex_ itself, so it must run before the lock below; std::mutex is not recursive and
    // locking it twice would deadlock.
    record({"main", request.path, request.get_header_value("Authorization"), request.get_header_value("Range")});
    // Only these prefixes need the token; "/redirect/", "/half/" and "/silent/" pass without it.
    const bool guarded = request.path.starts_with("/file/") || request.path.starts_with("/drop/") ||
                         request.path.starts_with("/truncated/");
    std::lock_guard lock(mutex_);
    // An empty token_ means no token is required; otherwise the header must equal it exactly.
    if (!guarded || token_.empty() || request.get_header_value("Authorization") == token_)
      return httplib::Server::HandlerResponse::Unhandled;
    response.status = 401;
    return httplib::Server::HandlerResponse::Handled;
  });
  // The static mount point serves the folder's files and handles Range requests itself.
  main_->set_mount_point("/file", folder);
  main_->Get(R"(/redirect/(other-host|other-port|same)/(.+))",
             [this](const httplib::Request& request, httplib::Response& response) {
               const std::string where = request.matches[1].str();
               // The ports are read when the request arrives, by which time the constructor has
               // bound all three servers.
               const std::string origin = where == "other-host"   ? "http://127.0.0.2:" + std::to_string(otherHostPort_)
                                          : where == "other-port" ? "http://127.0.0.1:" + std::to_string(otherPortPort_)
                                                                  : address();
               response.set_redirect(origin + "/file/" + request.matches[2].str());
             });
  main_->Get(R"(/(half|silent)/(.+))", [this, folder](const httplib::Request& request, httplib::Response& response) {
    std::ifstream in(folder + "/" + request.matches[2].str(), std::ios::binary);
    // Held by shared_ptr because the content provider runs after this handler has returned and
    // must still reach the bytes.
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // For a 1000-byte file, "half" sends 500 bytes and "silent" sends 0, while the announced
    // length stays 1000, so the client keeps waiting for the rest.
    const std::size_t sent = request.matches[1] == "half" ? bytes->size() / 2 : 0;
    response.set_content_provider(bytes->size(), "audio/x-wav",
                                  [this, bytes, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // With sent = 500, the first call (offset 0) writes bytes
                                    // 0–499 at once. The next call comes with offset 500 and falls
                                    // through to the wait.
                                    if (offset < sent) {
                                      sink.write(bytes->data() + offset, sent - offset);
                                      return true;
                                    }
                                    std::unique_lock lock(mutex_);
                                    // Blocks until the destructor sets stopped_; returning false
                                    // then ends the response.
                                    stopping_.wait(lock, [this] { return stopped_; });
                                    return false;
                                  });
  });
  main_->Get(R"(/(drop|truncated)/(.+))", [folder](const httplib::Request& request, httplib::Response& response) {
    std::ifstream in(folder + "/" + request.matches[2].str(), std::ios::binary);
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A request without a Range header is cut off on "/drop/"; "/truncated/" cuts every request.
    const bool cutOff = request.ranges.empty() || request.matches[1] == "truncated";
    // The provider is asked for the requested range's bytes; returning false closes the connection.
    response.set_content_provider(bytes->size(), "audio/x-wav",
                                  [bytes, cutOff](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    // For a 1000-byte file, an unranged drop gets end = 500,
                                    // writes bytes 0–499, and is asked again at offset 500, which
                                    // returns false. A truncated range of 400–599 writes 400–499
                                    // and stops the same way.
                                    const std::size_t end = cutOff ? bytes->size() / 2 : offset + length;
                                    if (offset >= end) return false;
                                    sink.write(bytes->data() + offset, std::min(end, offset + length) - offset);
                                    return true;
                                  });
  });
  // The two other servers record with their own name but neither check a token nor record the
  // Range header.
  for (auto [server, name] : {std::pair{otherHost_.get(), "other-host"}, std::pair{otherPort_.get(), "other-port"}}) {
    server->set_pre_routing_handler([this, name](const httplib::Request& request, httplib::Response&) {
      record({name, request.path, request.get_header_value("Authorization")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server->set_mount_point("/file", folder);
  }
  // bind_to_any_port picks a free port and returns it. Binding here, before the threads start,
  // makes address() and the redirect targets valid as soon as the constructor returns.
  port_ = main_->bind_to_any_port("127.0.0.1");
  otherHostPort_ = otherHost_->bind_to_any_port("127.0.0.2");
  otherPortPort_ = otherPort_->bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop() is called, so each server needs its own thread.
  for (auto* server : {main_.get(), otherHost_.get(), otherPort_.get()})
    threads_.emplace_back([server] { server->listen_after_bind(); });
}

MediaFileServer::~MediaFileServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_ so that a provider waiting on stopping_ sees it when woken.
    stopped_ = true;
  }
  // Providers are released before stop(), so no request is still held open while the servers shut
  // down and the threads are joined.
  stopping_.notify_all();
  for (auto* server : {main_.get(), otherHost_.get(), otherPort_.get()}) server->stop();
  for (auto& thread : threads_) thread.join();
}

std::string MediaFileServer::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Port 0 in the bind lets the kernel pick a free port. getsockname reads that port back, and close
// releases it again.
std::string MediaFileServer::refusingUrl(const std::string& path) {
  // A port that was free a moment ago and that nothing listens on now.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path;
}

void MediaFileServer::requireToken(std::string authorization) {
  // token_ is read by the pre-routing handler on server threads, so it is written under the same
  // mutex.
  std::lock_guard lock(mutex_);
  token_ = std::move(authorization);
}

void MediaFileServer::onRequest(std::function<void(const Request&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<MediaFileServer::Request> MediaFileServer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while server threads keep appending.
  return requests_;
}

void MediaFileServer::record(Request request) {
  std::function<void(const Request&)> listener;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The listener is copied under the lock and called outside it. A listener that calls
    // requests() or requireToken() therefore does not deadlock, and an onRequest() made meanwhile
    // does not swap the function out mid-call.
    listener = listener_;
  }
  if (listener) listener(request);
}

}  // namespace ltv::test
