#include "platform/shell/transports/HttpSession.hpp"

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

constexpr auto idleTimeout = std::chrono::seconds(30);

// The value of one query parameter, as it stands (the token is plain hex).
std::optional<std::string_view> queryValue(std::string_view target, std::string_view name) {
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

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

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

void HttpSession::run() {
  std::weak_ptr<HttpSession> weak = weak_from_this();
  context_->closers[this] = [weak] {
    if (auto session = weak.lock()) {
      boost::asio::post(session->stream_.get_executor(), [session] {
        beast::error_code ignored;
        session->stream_.socket().close(ignored);
      });
    }
  };
  read();
}

void HttpSession::read() {
  parser_.emplace();
  stream_.expires_after(idleTimeout);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
}

void HttpSession::onRead(beast::error_code error) {
  if (error) {
    finish();
    return;
  }
  Request request = parser_->release();
  auto host = request.find(http::field::host);
  // A site whose name was pointed at 127.0.0.1 (DNS rebinding) must get nothing from here.
  if (host == request.end() || !context_->isAllowedHost(view(host->value()))) {
    answerText(http::status::forbidden, request, "forbidden\n", false);
    return;
  }
  if (beast::websocket::is_upgrade(request)) {
    upgrade(std::move(request));
    return;
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    answerText(http::status::method_not_allowed, request, "method not allowed\n", request.keep_alive());
    return;
  }
  serveFile(request);
}

void HttpSession::upgrade(Request request) {
  std::string_view target = view(request.target());
  if (pathOf(target) != "/bridge") {
    answerText(http::status::not_found, request, "not found\n", false);
    return;
  }
  auto token = queryValue(target, "token");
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
  context_->closers.erase(this);
  std::make_shared<BridgeSocket>(stream_.release_socket(), context_)->run(std::move(request));
}

void HttpSession::serveFile(const Request& request) {
  std::string_view target = view(request.target());
  if (!context_->files) {
    if (pathOf(target) == "/") {
      answerText(http::status::ok, request,
                 "Lyretomevault bridge: the web application reaches it on /bridge.\n", request.keep_alive());
    } else {
      answerText(http::status::not_found, request, "not found\n", request.keep_alive());
    }
    return;
  }
  auto file = context_->files->resolve(target);
  http::file_body::value_type body;
  beast::error_code error;
  if (file) body.open(file->c_str(), beast::file_mode::scan, error);
  if (!file || error) {
    answerText(http::status::not_found, request, "not found\n", request.keep_alive());
    return;
  }
  const auto size = body.size();
  if (request.method() == http::verb::head) {
    http::response<http::empty_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, std::string(contentTypeFor(*file)));
    addCommonHeaders(response);
    response.content_length(size);
    response.keep_alive(request.keep_alive());
    write(std::move(response));
    return;
  }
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
  response.body() = request.method() == http::verb::head ? std::string() : std::move(text);
  response.prepare_payload();
  write(std::move(response));
}

template <class Response>
void HttpSession::write(Response response) {
  auto held = std::make_shared<Response>(std::move(response));
  http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code error, std::size_t) {
    if (error || !held->keep_alive()) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      self->finish();
      return;
    }
    self->read();
  });
}

void HttpSession::finish() {
  context_->closers.erase(this);
}

}  // namespace ltv::shell
