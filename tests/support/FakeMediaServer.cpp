/*
 * Runs an HTTP server built on httplib, on a thread of its own, that tests script. Each method and
 * path gets queued one-time answers and a standing answer, access tokens can be required,
 * /auth/refresh issues numbered tokens, and registered paths serve generated bytes at a chosen
 * rate. Each request is recorded and decided under the one mutex in FakeMediaServerImpl, then held
 * outside it by a gate, delay or stall before the answer is written or the connection dropped. The
 * mutex's condition variable wakes waiters on new records and on stop. With control routes on,
 * /_fake/ paths apply a JSON script or list the record.
 */
#include "tests/support/FakeMediaServer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace ltv::test {

namespace {

// Header names match without regard to case, byte by byte through tolower; names of different
// length never match.
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Any family other than IPv4 or IPv6, such as a Unix socket, gives -1, which never equals a real
// port.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The server's sockets on `port` with the peer's port (-1 for the listening socket): the HTTP
// library does not hand its sockets to handlers, and a dropped connection, a quick stop and the
// backlog need them. The test's own client sockets in this process have the port as their
// peer's, not their own, so they do not match.
void forEachSocket(int port, const std::function<void(int fd, int peerPort)>& visit) {
  // Lists this process's own descriptors; if the directory cannot be opened, nothing is visited.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    // Skips . and ..; every other entry name is a descriptor number.
    if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
  }
  // Numbers are gathered before the probing, and the directory is closed first; a number no longer
  // open, such as the directory's own, fails getsockname and is passed over.
  closedir(dir);
  for (int fd : fds) {
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
    if (portOf(local) != port) continue;
    // A listening socket has no peer, so getpeername fails and the visitor gets -1.
    bool connected = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
    visit(fd, connected ? portOf(peer) : -1);
  }
}

void forEachConnection(int port, const std::function<void(int fd, int peerPort)>& visit) {
  forEachSocket(port, [&](int fd, int peer) {
    // Only accepted connections pass; the listening socket is left out.
    if (peer >= 0) visit(fd, peer);
  });
}

// The library listens with a backlog of 5, so a burst of connections would wait for the
// client's SYN retry (a second); listening again raises it.
void raiseBacklog(int port) {
  forEachSocket(port, [](int fd, int peer) {
    // Calling listen again on a socket that already listens changes only its backlog.
    if (peer < 0) ::listen(fd, SOMAXCONN);
  });
}

// Cuts the query string: "/a?b=1" gives "/a"; a target without '?' stays whole because find gives
// npos.
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// The bytes of every fake file: a pseudo-random run with a prime period, so that a piece put at
// the wrong offset shows.
constexpr std::size_t kPatternPeriod = 1'000'003;

const std::string& pattern() {
  // Built once on first use and shared by every file and every transfer.
  static const std::string bytes = [] {
    std::string block(kPatternPeriod, '\0');
    std::uint32_t x = 12345;
    for (auto& byte : block) {
      x = x * 1103515245u + 12345u;
      // Each byte is bits 16 to 23 of the state after a 32-bit linear congruential step.
      byte = static_cast<char>(x >> 16);
    }
    return block;
  }();
  return bytes;
}

// The tag depends only on the size, so two files of one size share it: a 1000-byte file gets
// "fake-1000" in quotes.
std::string entityTagOf(const FakeFile& file) { return "\"fake-" + std::to_string(file.size) + "\""; }

}  // namespace

// Gives the bytes from offset on, wrapping at the period: offset 1'000'000 with length 10 takes 3
// bytes from the pattern's end and 7 from its start.
std::string FakeFile::contentAt(std::uint64_t offset, std::size_t length) {
  std::string bytes;
  bytes.reserve(length);
  while (bytes.size() < length) {
    const std::size_t at = (offset + bytes.size()) % kPatternPeriod;
    bytes.append(pattern(), at, std::min(length - bytes.size(), kPatternPeriod - at));
  }
  return bytes;
}

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool Gate::waitOpen() {
  std::unique_lock lock(mutex_);
  // Wakes on open or cancel and gives true only if opened, so a gate cancelled before it opens
  // gives false.
  changed_.wait(lock, [&] { return open_ || cancelled_; });
  return open_;
}

void Gate::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

// The body is the JSON's text; the content type stays at the struct's default.
FakeAnswer FakeAnswer::json(const Json& body, int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = body.dump();
  return answer;
}

FakeAnswer FakeAnswer::text(std::string body, int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.contentType = "text/plain";
  return answer;
}

// Status and body stay at their defaults; handle drops the connection for Drop, and waitFor holds
// a Stall until stop.
FakeAnswer FakeAnswer::failing(Failure failure) {
  FakeAnswer answer;
  answer.failure = failure;
  return answer;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // When a header repeats, the first one found is the answer; headerCount tells how many there
  // are.
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return value;
  return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  return std::ranges::count_if(headers, [&](const auto& h) { return sameName(h.first, name); });
}

Json RecordedRequest::toJson() const {
  Json headerObject = Json::array();
  // Headers go as a list of [name, value] pairs rather than an object, so repeated names all
  // survive.
  for (const auto& [key, value] : headers) headerObject.push_back(Json::array({key, value}));
  return Json{{"method", method}, {"target", target},        {"path", path},
              {"body", body},     {"headers", headerObject}, {"answeredStatus", answeredStatus}};
}

struct FakeMediaServerImpl {
  struct Route {
    // Answers in once are used first, in the order added; standing answers every request after
    // they run out.
    std::deque<FakeAnswer> once;
    std::optional<FakeAnswer> standing;
  };

  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::set<std::string> acceptedTokens;
  std::set<std::string> publicPaths;
  // Until a token is accepted or the tokens are expired, no request meets the Authorization check.
  bool tokensInPlay = false;
  std::optional<std::string> refreshToken;
  // Whether each refresh also replaces the refresh token.
  bool rotate = true;
  // Counts successful refreshes and numbers their tokens, access-N and refresh-N.
  int issued = 0;
  std::optional<std::string> lastAccessToken;
  std::vector<RecordedRequest> recorded;
  // Gates that handlers are waiting on now, so that stop can cancel them.
  std::set<std::shared_ptr<Gate>> waitingGates;
  std::map<std::string, FakeFile> files;

  // A fake file at the request's path, with the request recorded.
  std::optional<FakeFile> fileFor(const RecordedRequest& record) {
    // A file request is recorded here and never reaches decide, so it needs no access token and
    // its answeredStatus is never set.
    std::lock_guard lock(mutex);
    auto it = files.find(record.path);
    // Only GET is served as a file; other methods on the same path go through scripted answers.
    if (record.method != "GET" || it == files.end()) return std::nullopt;
    recorded.push_back(record);
    changed.notify_all();
    return it->second;
  }

  void serveFile(const httplib::Request& request, httplib::Response& response, const FakeFile& file) {
    // A file with a token wants it as the token query parameter, not as a header.
    if (!file.token.empty() && request.get_param_value("token") != file.token) {
      response.status = 401;
      response.set_content("Unauthorized", "text/plain");
      return;
    }
    // The library answers a Range header by itself; a file without ranges must not see it.
    auto& ranges = const_cast<httplib::Request&>(request).ranges;
    // With ranges cleared, the library answers as if no Range header came and sends the whole
    // body.
    if (file.ranges) {
      response.set_header("Accept-Ranges", "bytes");
      response.set_header("ETag", entityTagOf(file));
      // An If-Range that does not match the current tag asks for the whole file, so the range is
      // dropped.
      if (request.has_header("If-Range") && request.get_header_value("If-Range") != entityTagOf(file)) ranges.clear();
    } else {
      ranges.clear();
    }
    const auto& bytes = pattern();
    response.set_content_provider(
        file.size, "application/octet-stream",
        [this, &bytes, rate = file.bytesPerSecond](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::size_t chunk = std::min<std::size_t>(length, 256 * 1024);
          // A rate caps a chunk at a twentieth of a second's bytes, at least 1: 100000 bytes per
          // second gives chunks of 5000.
          if (rate > 0) chunk = std::min<std::size_t>(chunk, std::max<std::uint64_t>(1, rate / 20));
          const std::size_t at = offset % kPatternPeriod;
          // A chunk stops at the pattern's end, so it is one contiguous slice of the block.
          chunk = std::min(chunk, kPatternPeriod - at);
          if (!sink.write(bytes.data() + at, chunk)) return false;
          if (rate == 0) return true;
          std::unique_lock lock(mutex);
          // Pausing chunk/rate seconds keeps the pace: 5000 bytes at 100000 per second wait 50 ms;
          // a stop ends the wait and returns false, which ends the transfer.
          const auto pause = std::chrono::microseconds(chunk * 1'000'000 / rate);
          return !changed.wait_for(lock, pause, [&] { return stopping; });
        });
  }

  std::optional<FakeAnswer> scripted(const std::string& method, const std::string& path) {
    // Runs with the mutex held by decide; taking a once answer removes it for good.
    auto it = routes.find({method, path});
    if (it == routes.end()) return std::nullopt;
    if (!it->second.once.empty()) {
      FakeAnswer answer = std::move(it->second.once.front());
      it->second.once.pop_front();
      return answer;
    }
    // A route with no standing answer gives nullopt, and decide then falls back.
    return it->second.standing;
  }

  FakeAnswer builtInRefresh(const httplib::Request& request) {
    // With no refresh token set, or a different one sent in x-refresh-token, the refresh answers
    // 401.
    if (!refreshToken || request.get_header_value("x-refresh-token") != *refreshToken)
      return FakeAnswer::text("Unauthorized", 401);
    ++issued;
    // The first good refresh issues access-1 and, when rotate is on, refresh-1, after which the
    // old refresh token no longer works.
    lastAccessToken = "access-" + std::to_string(issued);
    acceptedTokens.insert(*lastAccessToken);
    // Issuing a token turns on the Authorization check for later requests.
    tokensInPlay = true;
    if (rotate) refreshToken = "refresh-" + std::to_string(issued);
    return FakeAnswer::json({{"user", {{"accessToken", *lastAccessToken}, {"refreshToken", *refreshToken}}}});
  }

  // Decides under the lock; waiting and writing happen outside it. `index`: the request's place
  // in the record.
  FakeAnswer decide(const httplib::Request& request, const RecordedRequest& record, std::size_t& index) {
    std::lock_guard lock(mutex);
    // The index is read before the push, so it is this record's position; records are only
    // appended, so it stays valid for setting answeredStatus later.
    index = recorded.size();
    recorded.push_back(record);
    changed.notify_all();
    // A refresh is decided before the token check, so it works even with expired access tokens; a
    // scripted answer takes the place of the built-in one.
    if (record.method == "POST" && record.path == "/auth/refresh") {
      if (auto answer = scripted(record.method, record.path)) return *answer;
      return builtInRefresh(request);
    }
    if (tokensInPlay && !publicPaths.contains(record.path)) {
      auto authorization = record.header("Authorization").value_or("");
      // Only the exact form "Bearer <token>" counts; substr(7) drops the seven characters of
      // "Bearer ".
      bool accepted = authorization.starts_with("Bearer ") && acceptedTokens.contains(authorization.substr(7));
      if (!accepted) return FakeAnswer::text("Unauthorized", 401);
    }
    if (auto answer = scripted(record.method, record.path)) return *answer;
    // An unscripted route answers 404 yet stays in the record.
    return FakeAnswer::text("Not Found", 404);
  }

  // False when the server stopped while waiting.
  bool waitFor(const FakeAnswer& answer) {
    // The gate is registered before the wait so that stop can cancel it; if stop already ran,
    // there is no wait and the connection is dropped.
    if (answer.gate) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        waitingGates.insert(answer.gate);
      }
      // Waits outside the mutex so that other handlers and the test can still take it.
      bool opened = answer.gate->waitOpen();
      std::lock_guard lock(mutex);
      waitingGates.erase(answer.gate);
      if (!opened) return false;
    }
    std::unique_lock lock(mutex);
    if (answer.failure == FakeAnswer::Failure::Stall) {
      // Stall holds the handler until stop and then drops the connection.
      changed.wait(lock, [&] { return stopping; });
      return false;
    }
    // A stop also ends the delay early, and then no answer is written.
    if (answer.delay.count() > 0) changed.wait_for(lock, answer.delay, [&] { return stopping; });
    return !stopping;
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.target = request.target;
    record.path = pathOf(request.target);
    record.body = request.body;
    record.remotePort = request.remote_port;
    for (const auto& [key, value] : request.headers) record.headers.emplace_back(key, value);

    if (auto file = fileFor(record)) return serveFile(request, response, *file);
    std::size_t index = 0;
    FakeAnswer answer = decide(request, record, index);
    // The answer is not written; shutting down the peer's socket makes the client see the
    // connection close with no answer.
    if (!waitFor(answer) || answer.failure == FakeAnswer::Failure::Drop) {
      dropConnection(request.remote_port);
      return;
    }
    {
      std::lock_guard lock(mutex);
      // Set only once an answer is going out; dropped requests keep the value they were recorded
      // with.
      recorded[index].answeredStatus = answer.status;
    }
    // A 200 left to the library becomes 206 for a request of a byte range, which players of a
    // streamed track send for every seek.
    if (answer.status != 200) response.status = answer.status;
    else response.set_header("Accept-Ranges", "bytes");
    for (const auto& [key, value] : answer.headers) response.set_header(key, value);
    // The body is written whole, with the answer's content type.
    response.set_content(answer.body, answer.contentType.c_str());
  }

  void dropConnection(int peerPort) {
    // The peer port the library reports identifies the connection, since handlers never get its
    // socket.
    forEachConnection(port, [&](int fd, int peer) {
      if (peer == peerPort) ::shutdown(fd, SHUT_RDWR);
    });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      // stopping is set under the lock first, so no new gate wait begins and paced transfers and
      // delays wake and end.
      stopping = true;
      for (const auto& gate : waitingGates) gate->cancel();
      changed.notify_all();
    }
    server.stop();
    // Idle kept-alive connections would hold the stop for the library's keep-alive time.
    forEachConnection(port, [](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
    // Waits for listen_after_bind to return on the server's thread.
    thread.join();
  }

  void handleControl(const httplib::Request& request, httplib::Response& response, FakeMediaServer& owner) {
    // Only POST /_fake/script applies a script; any other /_fake/ request gets every recorded
    // request as JSON, and a script error answers 400 with its message.
    if (request.method == "POST" && request.path == "/_fake/script") {
      try {
        owner.applyScript(Json::parse(request.body));
        response.set_content("{}", "application/json");
      } catch (const std::exception& e) {
        response.status = 400;
        response.set_content(e.what(), "text/plain");
      }
      return;
    }
    Json all = Json::array();
    // Control requests never pass through handle, so they are not in the record.
    for (const auto& r : owner.requests()) all.push_back(r.toJson());
    response.set_content(all.dump(), "application/json");
  }
};

FakeMediaServer::FakeMediaServer() : FakeMediaServer(Options{}) {}

FakeMediaServer::FakeMediaServer(Options options) : impl_(std::make_unique<FakeMediaServerImpl>()) {
  auto& server = impl_->server;
  // The count is copied so that the pool factory does not refer to options after the constructor
  // returns.
  const int threads = options.threads;
  // The library writes headers and body apart; Nagle's wait for the client's delayed ACK would
  // add tens of milliseconds to each answer.
  server.set_tcp_nodelay(true);
  // Each connection serves at most this many requests before the library closes it.
  server.set_keep_alive_max_count(options.requestsPerConnection);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  auto handler = [this, control = options.controlRoutes](const httplib::Request& request, httplib::Response& response) {
    // With controlRoutes off, /_fake/ paths are scripted like any other path.
    if (control && request.path.starts_with("/_fake/")) impl_->handleControl(request, response, *this);
    else impl_->handle(request, response);
  };
  // One handler takes every path for five methods; routing by method and path happens inside
  // handle, not in the library.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Patch(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  host_ = options.host;
  // Port 0 takes any free port; a chosen port is bound as given, and a failed bind leaves -1,
  // which throws.
  port_ = options.port == 0 ? server.bind_to_any_port(host_) : options.port;
  if (options.port != 0 && !server.bind_to_port(host_, options.port)) port_ = -1;
  if (port_ <= 0) throw std::runtime_error("the fake media server could not bind to " + host_);
  impl_->port = port_;
  // Done after bind and before the accept loop so that an early burst of connections does not wait
  // in the small backlog.
  raiseBacklog(port_);
  // The accept loop runs on the server's thread until stop.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() does nothing before the loop runs, so the destructor must not come earlier.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Releases handlers held by gates, stalls and delays, then stops the server and joins its thread.
FakeMediaServer::~FakeMediaServer() { impl_->stop(); }

std::string FakeMediaServer::address() const { return "http://" + host_ + ":" + std::to_string(port_); }

void FakeMediaServer::answer(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  // operator[] creates the route if needed; a standing answer replaces the previous one, while
  // queued once answers are kept.
  impl_->routes[{std::move(method), std::move(path)}].standing = std::move(answer);
}

void FakeMediaServer::answerOnce(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  // Each call queues one more answer behind those already waiting on this route.
  impl_->routes[{std::move(method), std::move(path)}].once.push_back(std::move(answer));
}

void FakeMediaServer::acceptAccessToken(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->acceptedTokens.insert(std::move(token));
  impl_->tokensInPlay = true;
}

// Clears every accepted token but keeps the check on, so each request not on a public path gets
// 401 until a refresh or acceptAccessToken.
void FakeMediaServer::expireAccessTokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->acceptedTokens.clear();
  impl_->tokensInPlay = true;
}

// Public paths skip the token check but still need a scripted answer, or they get 404.
void FakeMediaServer::allowWithoutToken(std::string path) {
  std::lock_guard lock(impl_->mutex);
  impl_->publicPaths.insert(std::move(path));
}

void FakeMediaServer::setRefreshToken(std::string token, bool rotate) {
  std::lock_guard lock(impl_->mutex);
  impl_->refreshToken = std::move(token);
  impl_->rotate = rotate;
}

std::optional<std::string> FakeMediaServer::refreshToken() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refreshToken;
}

std::optional<std::string> FakeMediaServer::lastIssuedAccessToken() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastAccessToken;
}

std::vector<RecordedRequest> FakeMediaServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeMediaServer::requestsTo(std::string_view path) const {
  auto all = requests();
  // The path must match exactly; the query string was cut when the request was recorded.
  std::erase_if(all, [&](const auto& r) { return r.path != path; });
  return all;
}

bool FakeMediaServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts every recorded request since the server started, file requests included.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

void FakeMediaServer::serveFile(std::string path, FakeFile file) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[std::move(path)] = std::move(file);
}

void FakeMediaServer::applyScript(const Json& script) {
  // Steps run in order, expiry before new tokens, so a script that does both leaves the listed
  // tokens accepted; a bad field throws from its step, after earlier steps took effect.
  if (!script.is_object()) throw std::invalid_argument("the script must be a JSON object");
  if (script.value("expireAccessTokens", false)) expireAccessTokens();
  for (const auto& token : script.value("accessTokens", Json::array())) acceptAccessToken(token.get<std::string>());
  for (const auto& path : script.value("publicPaths", Json::array())) allowWithoutToken(path.get<std::string>());
  if (script.contains("refreshToken"))
    setRefreshToken(script.at("refreshToken").get<std::string>(), script.value("rotateRefreshTokens", true));
  for (const auto& entry : script.value("answers", Json::array())) {
    FakeAnswer answer;
    answer.status = entry.value("status", 200);
    if (auto body = entry.find("body"); body != entry.end()) {
      // A string body is sent as it is and marked text/plain; any other JSON is sent as its dump
      // with the default type; a contentType field overrides both.
      answer.body = body->is_string() ? body->get<std::string>() : body->dump();
      if (body->is_string()) answer.contentType = "text/plain";
    }
    answer.contentType = entry.value("contentType", answer.contentType);
    // delayMs is in milliseconds; 0 means no delay.
    answer.delay = std::chrono::milliseconds(entry.value("delayMs", 0));
    const auto failure = entry.value("failure", std::string());
    // No failure field, or an empty one, means a normal answer; any other unknown name throws.
    if (failure == "drop") answer.failure = FakeAnswer::Failure::Drop;
    else if (failure == "stall") answer.failure = FakeAnswer::Failure::Stall;
    else if (!failure.empty()) throw std::invalid_argument("unknown failure: " + failure);
    auto method = entry.at("method").get<std::string>();
    auto path = entry.at("path").get<std::string>();
    if (entry.value("once", false)) answerOnce(std::move(method), std::move(path), std::move(answer));
    else this->answer(std::move(method), std::move(path), std::move(answer));
  }
  for (const auto& entry : script.value("files", Json::array())) {
    FakeFile file;
    file.size = entry.at("size").get<std::uint64_t>();
    // Files serve ranges unless ranges is false; bytesPerSecond 0 means no pacing; an empty token
    // means no token check.
    file.ranges = entry.value("ranges", true);
    file.bytesPerSecond = entry.value("bytesPerSecond", std::uint64_t{0});
    file.token = entry.value("token", std::string());
    serveFile(entry.at("path").get<std::string>(), std::move(file));
  }
}

}  // namespace ltv::test
