#pragma once

// A fake media server on 127.0.0.1 for tests (and, as the program fake_media_server, for
// end-to-end runs). Each test scripts it: answers per method and path (status, body, delay, a
// gate to wait at, a dropped connection, a stall), access tokens that it accepts or has expired,
// and refresh answers that rotate the refresh token. It records every request it receives.
//
// Order of handling: a POST to "/auth/refresh" gets its scripted answer, else the built-in
// refresh. Any other request needs a bearer token the server accepts once tokens are in play
// (else 401), unless its path is public; then it gets the answer scripted for its path, else 404.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Json.hpp"

namespace ltv::test {

struct FakeMediaServerImpl;

// An answer waits at its gate until the test opens it (or the server stops).
class Gate {
 public:
  void open();

 private:
  friend struct FakeMediaServerImpl;
  bool waitOpen();  // false when the server stopped first
  void cancel();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool cancelled_ = false;
};

struct FakeAnswer {
  enum class Failure {
    None,
    Drop,   // the connection closes before any byte of the answer
    Stall,  // no byte ever comes, until the server stops
  };

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
  Failure failure = Failure::None;

  static FakeAnswer json(const Json& body, int status = 200);
  static FakeAnswer text(std::string body, int status = 200);
  static FakeAnswer failing(Failure failure);
};

// A generated file served by GET at a path, before any scripted answer: `size` bytes of a fixed
// pattern (contentAt), sent at `bytesPerSecond` when set. With `ranges` it offers
// "Accept-Ranges: bytes" and an ETag and answers a single "Range: bytes=N-" with 206 (an If-Range
// that does not match gets the whole file); without, a Range header is ignored. A `token`, when
// set, must come as the URL's "token" query parameter (else 401).
struct FakeFile {
  std::uint64_t size = 0;
  bool ranges = true;
  std::uint64_t bytesPerSecond = 0;  // 0: as fast as the connection takes them
  std::string token;

  static std::string contentAt(std::uint64_t offset, std::size_t length);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // without the query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int remotePort = 0;
  // The status of the answer once it was sent; 0 while it waits, and for one that never came
  // (a dropped connection, a stall, a stop).
  int answeredStatus = 0;

  // The first value, names compared without regard to case; and how often the header came.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
  Json toJson() const;
};

class FakeMediaServer {
 public:
  struct Options {
    int port = 0;                    // 0 picks a free one
    std::string host = "127.0.0.1";  // another loopback address (127.0.0.2) plays another host
    int threads = 16;                // connections served at once
    // Requests a kept connection serves before the server closes it (the library's own default);
    // a media server keeps its connections for many more.
    std::size_t requestsPerConnection = 5;
    bool controlRoutes = false;  // "/_fake/script" and "/_fake/requests", for the program
  };

  FakeMediaServer();
  explicit FakeMediaServer(Options options);
  ~FakeMediaServer();  // stops: gates, stalls and delays give up, connections close
  FakeMediaServer(const FakeMediaServer&) = delete;
  FakeMediaServer& operator=(const FakeMediaServer&) = delete;

  std::string address() const;  // "http://HOST:PORT"
  int port() const { return port_; }

  // The standing answer of a route; answerOnce queues answers for the next requests, which come
  // before the standing one.
  void answer(std::string method, std::string path, FakeAnswer answer);
  void answerOnce(std::string method, std::string path, FakeAnswer answer);
  // Bearer tokens: once one is accepted, requests without an accepted token get 401.
  void acceptAccessToken(std::string token);
  void expireAccessTokens();
  // A path served without a token, as covers are.
  void allowWithoutToken(std::string path);
  // The built-in refresh takes this token in "x-refresh-token" and issues a new access token
  // ("access-N") and, when rotating, a new refresh token ("refresh-N") that replaces it.
  void setRefreshToken(std::string token, bool rotate = true);
  std::optional<std::string> refreshToken() const;
  std::optional<std::string> lastIssuedAccessToken() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  // Waits until `count` requests have arrived; false after the timeout.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  void serveFile(std::string path, FakeFile file);

  // The program's script, also taken by POST "/_fake/script":
  // {"accessTokens": [..], "expireAccessTokens": true, "publicPaths": [..], "refreshToken": "..",
  // "rotateRefreshTokens": true,
  //  "answers": [{"method": "GET", "path": "/api/me", "status": 200, "body": {..} or "text",
  //               "contentType": "..", "delayMs": 0, "failure": "drop" | "stall", "once": false}],
  //  "files": [{"path": "/api/items/x/file/1/download", "size": 1000, "ranges": true, "bytesPerSecond": 0, "token":
  //  ".."}]}
  void applyScript(const Json& script);

 private:
  std::unique_ptr<FakeMediaServerImpl> impl_;
  std::string host_;
  int port_ = 0;
};

}  // namespace ltv::test
