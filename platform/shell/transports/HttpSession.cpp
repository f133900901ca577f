/*
 * Serves one HTTP connection. Each request is read with a fresh parser under an idle deadline and
 * must carry one allowed Host. It is then either handed to a BridgeSocket as a WebSocket upgrade
 * on "/bridge", or answered with a file or a short text. After each response the session reads the
 * next request if the connection is kept alive; otherwise it half-closes and drains input for a
 * short while. From run() until finish() or a completed upgrade, the session is registered with
 * the ServerContext as a closer, so closeAll() can reach it.
 */
#include "platform/shell/transports/HttpSession.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/shell/transports/BridgeSocket.hpp"
#include "platform/shell/transports/LaunchToken.hpp"

namespace ltv::shell {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Set anew in read() before each request. When it runs out, async_read fails with a timeout from
// beast's own error category, so refuseUnreadable closes without an answer.
constexpr auto idleTimeout = std::chrono::seconds(30);
// The longest request target served; the whole header may take the parser's limit of 8 KB.
constexpr std::size_t maxTargetBytes = 4096;
// Bounds discardInput: once it passes, the pending read fails and finish() runs.
constexpr auto lingerTimeout = std::chrono::seconds(2);

// The value of one query parameter, as it stands (the token is plain hex).
std::optional<std::string_view> queryValue(std::string_view target, std::string_view name) {
  // Takes the first matching pair and does no percent-decoding. "/bridge?a=1&token=ab" gives "ab",
  // and "token=" gives an empty value. "tokens=ab" matches nothing, because the character right
  // after the name must be '='.
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Makes no copy: the result points into the request and is valid only while the request lives.
std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// "/bridge?token=x" gives "/bridge"; with neither '?' nor '#' present, npos keeps the whole
// target.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// Every response from this session, files and plain text alike, gets these headers.
template <class Response>
void addCommonHeaders(Response& response) {
  response.set("X-Content-Type-Options", "nosniff");
  // The page's address carries the launch token; no other site may see it.
  response.set("Referrer-Policy", "no-referrer");
  response.set(http::field::cache_control, "no-cache");
}

}  // namespace

HttpSession::HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context)
    : stream_(std::move(socket)), context_(std::move(context)) {}

// The closer is registered before the first read. A closeAll that comes at any later point
// therefore finds this session, and if closing has already begun, the closer runs at once.
void HttpSession::run() {
  std::weak_ptr<HttpSession> weak = weak_from_this();
  // Holds only a weak pointer, so the registration never keeps a finished session alive.
  context_->addCloser(this, [weak] {
    if (auto session = weak.lock()) {
      // Closes the socket from the stream's executor instead of the caller's thread. Pending reads
      // and writes then complete with an error and lead to finish().
      boost::asio::post(session->stream_.get_executor(), [session] {
        beast::error_code ignored;
        session->stream_.socket().close(ignored);
      });
    }
  });
  read();
}

void HttpSession::read() {
  // A request_parser handles one message, so each request gets a new one. Bytes already buffered
  // past the last request stay in buffer_ and are parsed first.
  parser_.emplace();
  stream_.expires_after(idleTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
}

void HttpSession::onRead(beast::error_code error) {
  if (error) {
    refuseUnreadable(error);
    return;
  }
  Request request = parser_->release();
  // Checked before Host, so an overlong target gets 414 whatever else the request carries.
  if (request.target().size() > maxTargetBytes) {
    answerText(http::status::uri_too_long, request, "request target too long\n", false);
    return;
  }
  // With two of them, what is checked and what a later reader takes could differ.
  if (request.count(http::field::host) > 1 || request.count(http::field::origin) > 1) {
    answerText(http::status::bad_request, request, "more than one Host or Origin header\n", false);
    return;
  }
  // A request without Host, as HTTP/1.0 allows, is refused in the same way as one with a wrong
  // Host.
  auto host = request.find(http::field::host);
  // A site whose name was pointed at 127.0.0.1 (DNS rebinding) must get nothing from here.
  if (host == request.end() || !context_->isAllowedHost(view(host->value()))) {
    answerText(http::status::forbidden, request, "forbidden\n", false);
    return;
  }
  // Reached only after the Host check, so an upgrade must pass that check as well as the checks in
  // upgrade().
  if (beast::websocket::is_upgrade(request)) {
    upgrade(std::move(request));
    return;
  }
  // The 405 keeps the connection open when the client asked for that, since the request was read
  // whole.
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    answerText(http::status::method_not_allowed, request, "method not allowed\n", request.keep_alive());
    return;
  }
  serveFile(request);
}

// Errors outside the HTTP parser's category (timeouts, resets, cancellation), and a peer that
// closed before or during a request, end the session silently. Of the parser's own errors, only
// header_limit gets a specific status; the rest get 400.
void HttpSession::refuseUnreadable(beast::error_code error) {
  // A peer that went away, or went quiet, gets nothing; a request that cannot be read, a status.
  if (error.category() != http::make_error_code(http::error::bad_target).category() ||
      error == http::error::end_of_stream || error == http::error::partial_message) {
    finish();
    return;
  }
  // The unread request's fields are unknown, so the answer is built from a default-constructed
  // request; answerText uses only its version and method.
  Request request;
  if (error != http::error::header_limit) {
    answerText(http::status::bad_request, request, "bad request\n", false);
    return;
  }
  // The parser takes the request line once it is whole: without one, the target filled the limit.
  if (parser_->get().target().empty()) {
    answerText(http::status::uri_too_long, request, "request target too long\n", false);
  } else {
    answerText(http::status::request_header_fields_too_large, request, "request header too large\n", false);
  }
}

// Checks the path, then the token, then the origin, and every refusal closes the connection. A
// request without Origin passes; only an Origin that is present must be allowed.
void HttpSession::upgrade(Request request) {
  std::string_view target = view(request.target());
  if (pathOf(target) != "/bridge") {
    answerText(http::status::not_found, request, "not found\n", false);
    return;
  }
  auto token = queryValue(target, "token");
  // The comparison has no early exit, so its timing does not show how much of a guess was right.
  if (!token || !tokensEqual(*token, context_->token)) {
    context_->diagnose("refused a WebSocket upgrade without the launch token");
    answerText(http::status::forbidden, request, "forbidden\n", false);
    return;
  }
  auto origin = request.find(http::field::origin);
  if (origin != request.end() && !context_->isAllowedOrigin(view(origin->value()))) {
    context_->diagnose("refused a WebSocket upgrade from another origin");
    answerText(http::status::forbidden, request, "forbidden\n", false);
    return;
  }
  // The bridge socket can be closed before this session stops being: no moment without either.
  std::make_shared<BridgeSocket>(stream_.release_socket(), context_)->run(std::move(request));
  context_->removeCloser(this);
}

void HttpSession::serveFile(const Request& request) {
  std::string_view target = view(request.target());
  // Without a web root, only "/" gets a short text and every other path gets 404.
  if (!context_->files) {
    if (pathOf(target) == "/") {
      answerText(http::status::ok, request, "Lyretomevault bridge: the web application reaches it on /bridge.\n",
                 request.keep_alive());
    } else {
      answerText(http::status::not_found, request, "not found\n", request.keep_alive());
    }
    return;
  }
  auto file = context_->files->resolve(target);
  http::file_body::value_type body;
  beast::error_code error;
  // Scan mode opens the file for reading. A file that exists but cannot be opened gets the same
  // 404 as a missing one.
  if (file) body.open(file->c_str(), beast::file_mode::scan, error);
  if (!file || error) {
    answerText(http::status::not_found, request, "not found\n", request.keep_alive());
    return;
  }
  // Taken before the body is moved into the response.
  const auto size = body.size();
  // HEAD gets the same Content-Type and Content-Length that GET would, with no body and no file
  // read.
  if (request.method() == http::verb::head) {
    http::response<http::empty_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, std::string(contentTypeFor(*file)));
    addCommonHeaders(response);
    response.content_length(size);
    response.keep_alive(request.keep_alive());
    write(std::move(response));
    return;
  }
  // Piecewise construction moves the already opened file into the response's body.
  http::response<http::file_body> response(std::piecewise_construct, std::make_tuple(std::move(body)),
                                           std::make_tuple(http::status::ok, request.version()));
  response.set(http::field::content_type, std::string(contentTypeFor(*file)));
  addCommonHeaders(response);
  response.content_length(size);
  response.keep_alive(request.keep_alive());
  write(std::move(response));
}

void HttpSession::answerText(http::status status, const Request& request, std::string text, bool keepAlive) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  addCommonHeaders(response);
  if (status == http::status::method_not_allowed) response.set(http::field::allow, "GET, HEAD");
  response.keep_alive(keepAlive);
  // For HEAD the text is dropped, so no body follows the headers.
  response.body() = request.method() == http::verb::head ? std::string() : std::move(text);
  // Sets Content-Length from the body just chosen.
  response.prepare_payload();
  write(std::move(response));
}

template <class Response>
void HttpSession::write(Response response) {
  // The response must outlive async_write, so it is held in a shared_ptr that the completion
  // handler keeps.
  auto held = std::make_shared<Response>(std::move(response));
  http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code error, std::size_t) {
    if (error) {
      self->finish();
      return;
    }
    // Shutting only the sending side tells the peer the answer is complete, while its remaining
    // bytes can still be read.
    if (!held->keep_alive()) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      // Closing with the rest of a refused request unread would reset the connection, and the
      // peer could lose the answer; so the rest is read and dropped for a little while first.
      self->stream_.expires_after(lingerTimeout);
      self->discardInput();
      return;
    }
    // Keep-alive: the next request is read with a new parser and a new idle deadline.
    self->read();
  });
}

// Reads and drops input until the peer closes, an error occurs or the linger deadline passes; each
// of these ends in finish().
void HttpSession::discardInput() {
  // Shared with the handler so the 16 KB buffer lives until the read completes.
  auto sink = std::make_shared<std::array<char, 16 * 1024>>();
  stream_.async_read_some(boost::asio::buffer(*sink),
                          [self = shared_from_this(), sink](beast::error_code error, std::size_t) {
                            if (error) {
                              self->finish();
                            } else {
                              self->discardInput();
                            }
                          });
}

// Only removes the closer; no further read or write is started after it.
void HttpSession::finish() { context_->removeCloser(this); }

}  // namespace ltv::shell
