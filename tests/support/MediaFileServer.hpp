#pragma once

// Serves the files of a folder over loopback HTTP, as a media server streams tracks, and records
// every request in order with the Authorization header it carried.
//
// Paths:
// - "/file/NAME": the file (ranges answered); once a token is required, only to requests that
//   carry it (else 401);
// - "/redirect/other-host/NAME", "/redirect/other-port/NAME", "/redirect/same/NAME": a 302 to
//   "/file/NAME" on 127.0.0.2, on another port of 127.0.0.1, or on this server itself; the other
//   two servers want no token;
// - "/half/NAME": the first half of the file, then nothing more while the server runs;
// - "/silent/NAME": the headers of the whole file, then nothing while the server runs;
// - "/drop/NAME": the file (ranges answered, a token required as for "/file/"), but a request
//   without a range is cut off halfway: the connection closes;
// - "/truncated/NAME": as "/drop/", but every answer, ranges too, ends at the file's half.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace ltv::test {

class MediaFileServer {
 public:
  struct Request {
    std::string server;  // "main", "other-host", "other-port"
    std::string path;
    std::string authorization;  // empty when none came
    std::string range;          // the Range header, empty when none came
  };

  explicit MediaFileServer(std::string folder);
  ~MediaFileServer();
  MediaFileServer(const MediaFileServer&) = delete;
  MediaFileServer& operator=(const MediaFileServer&) = delete;

  std::string address() const;  // "http://127.0.0.1:PORT"
  std::string url(const std::string& path) const { return address() + path; }
  // A loopback URL on which nothing listens.
  static std::string refusingUrl(const std::string& path);

  void requireToken(std::string authorization);
  // Called on the server's thread with each request as it arrives.
  void onRequest(std::function<void(const Request&)> listener);
  std::vector<Request> requests() const;

 private:
  void record(Request request);

  std::unique_ptr<httplib::Server> main_, otherHost_, otherPort_;
  int port_ = 0, otherHostPort_ = 0, otherPortPort_ = 0;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::string token_;
  std::function<void(const Request&)> listener_;
  std::vector<Request> requests_;
};

}  // namespace ltv::test
