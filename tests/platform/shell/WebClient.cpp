/*
 * A blocking test client built on one io_context. Each operation starts a single Beast or Asio
 * asynchronous step on a stream that has a deadline, runs the io_context until that step's handler
 * has run, and returns its error code. request and rawRequest each use a new tcp_stream. The
 * WebSocket methods share socket_, which openSocket must create before sendText, receiveText,
 * closeSocket or closeCode are called.
 */
#include "tests/platform/shell/WebClient.hpp"

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/Patience.hpp"

namespace ltv::shell::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

WebClient::WebClient(std::uint16_t port) : port_(port) {}

// The stream's deadline ends the operation, so the run cannot hang.
template <class Start>
boost::system::error_code WebClient::await(beast::tcp_stream& stream, Start start) {
  // Stays timed_out only if the handler never runs and never writes the result.
  boost::system::error_code result = asio::error::timed_out;
  stream.expires_after(ltv::test::patience);
  // Extra handler arguments, such as the byte count, are ignored.
  start([&result](boost::system::error_code error, auto&&...) { result = error; });
  // An io_context whose run() has returned stays stopped until restart(); without it the second
  // await would return at once.
  io_.restart();
  // run() returns once no work is left, that is after this single operation has finished or failed
  // at the deadline.
  io_.run();
  return result;
}

bool WebClient::connect(beast::tcp_stream& stream) {
  asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
  // A receive buffer size has to be set before connecting, so the socket is opened by hand; with 0
  // the connect opens it.
  if (receiveBuffer_ > 0) {
    stream.socket().open(server.protocol());
    stream.socket().set_option(asio::socket_base::receive_buffer_size(receiveBuffer_));
  }
  // An error_code converts to true when it holds an error, so any connect failure returns false.
  if (await(stream, [&](auto handler) { stream.async_connect(server, handler); })) return false;
  // Disables Nagle's algorithm so small writes go out at once.
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  return true;
}

HttpReply WebClient::request(http::verb method, const std::string& target, std::string host) {
  beast::tcp_stream stream(io_);
  if (!connect(stream)) return {};
  http::request<http::empty_body> request(method, target, 11);
  request.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port_) : host);
  if (await(stream, [&](auto handler) { http::async_write(stream, request, handler); })) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);  // an answer to HEAD announces a body it does not carry
  // Any failure to write or to read a full response returns a default HttpReply with status 0.
  if (await(stream, [&](auto handler) { http::async_read(stream, buffer, parser, handler); })) return {};
  const auto& response = parser.get();
  return HttpReply{.status = static_cast<int>(response.result_int()),
                   .contentType = std::string(response[http::field::content_type]),
                   .body = response.body()};
}

int WebClient::rawRequest(const std::string& bytes) {
  beast::tcp_stream stream(io_);
  if (!connect(stream)) return 0;
  // asio::async_write finishes only after every byte is written.
  if (await(stream, [&](auto handler) { asio::async_write(stream, asio::buffer(bytes), handler); })) return 0;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A reply the parser cannot read counts as no answer and gives 0.
  if (await(stream, [&](auto handler) { http::async_read(stream, buffer, parser, handler); })) return 0;
  return static_cast<int>(parser.get().result_int());
}

int WebClient::openSocket(const std::string& target, const std::optional<std::string>& origin) {
  // Replaces any socket from an earlier openSocket.
  socket_.emplace(io_);
  if (!connect(lowest())) return 0;
  if (origin) {
    // The decorator adds the Origin header to the handshake request; without an origin, none is
    // sent.
    socket_->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(http::field::origin, *origin); }));
  }
  websocket::response_type response;
  auto error = await(lowest(), [&](auto handler) {
    socket_->async_handshake(response, "127.0.0.1:" + std::to_string(port_), target, handler);
  });
  // A finished handshake means the server answered 101; otherwise the status is read from the
  // response Beast filled in.
  if (!error) return 101;
  return static_cast<int>(response.result_int());
}

bool WebClient::sendText(const std::string& message) {
  // Messages go out as text frames.
  socket_->text(true);
  return !await(lowest(), [&](auto handler) { socket_->async_write(asio::buffer(message), handler); });
}

std::optional<std::string> WebClient::receiveText() {
  beast::flat_buffer buffer;
  // Gives nullopt on any error, including a close from the server, after which closeCode() can
  // read the reason.
  if (await(lowest(), [&](auto handler) { socket_->async_read(buffer, handler); })) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

void WebClient::closeSocket() {
  // Waits for the close handshake; its error is ignored.
  await(lowest(), [&](auto handler) { socket_->async_close(websocket::close_code::normal, handler); });
}

}  // namespace ltv::shell::test

namespace ltv::shell::test {

int WebClient::closeCode() const { return socket_->reason().code; }

}  // namespace ltv::shell::test
