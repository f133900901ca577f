#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace ltv::shell::test {

struct HttpReply {
  int status = 0;  // 0 when nothing came back
  std::string contentType;
  std::string body;
};

// A real HTTP and WebSocket client on 127.0.0.1. Every wait gives up after a few seconds.
class WebClient {
 public:
  explicit WebClient(std::uint16_t port);

  // One request on a fresh connection; host is the Host header ("127.0.0.1:PORT" when empty).
  HttpReply request(boost::beast::http::verb method, const std::string& target, std::string host = "");

  // Sends the bytes as they stand on a fresh connection; the status of the answer (0: none).
  int rawRequest(const std::string& bytes);

  // Upgrades to a WebSocket; answers 101 when accepted, else the status of the refusal (0: none).
  int openSocket(const std::string& target, const std::optional<std::string>& origin = std::nullopt);
  // A small fixed receive buffer for the sockets opened from now on: a client that stops
  // reading then holds little in the kernel.
  void limitReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
  bool sendText(const std::string& message);
  std::optional<std::string> receiveText();
  void closeSocket();
  // The code of the close frame the server sent, once receiveText() has failed on it.
  int closeCode() const;

  std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  bool connect(boost::beast::tcp_stream& stream);
  boost::beast::tcp_stream& lowest() { return boost::beast::get_lowest_layer(*socket_); }
  template <class Start>
  boost::system::error_code await(boost::beast::tcp_stream& stream, Start start);

  std::uint16_t port_;
  int receiveBuffer_ = 0;
  boost::asio::io_context io_;
  std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> socket_;
};

}  // namespace ltv::shell::test
