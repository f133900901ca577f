#pragma once

// One HTTP connection to the web server: serves the web application's files and hands a checked
// WebSocket upgrade on "/bridge" over to a BridgeSocket.

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/shell/transports/ServerContext.hpp"

namespace ltv::shell {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);
  void run();

 private:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;

  void read();
  void onRead(boost::beast::error_code error);
  // Answers 400, 414 or 431 to a request that could not be read, or just closes.
  void refuseUnreadable(boost::beast::error_code error);
  void upgrade(Request request);
  void serveFile(const Request& request);
  void answerText(boost::beast::http::status status, const Request& request, std::string text, bool keepAlive);
  template <class Response>
  void write(Response response);
  void discardInput();
  void finish();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  std::shared_ptr<ServerContext> context_;
};

}  // namespace ltv::shell
