#pragma once

// One WebSocket client of the bridge: reads calls, writes answers and events one at a time.
// Everything runs on the connection's strand; send() may be called from any thread.

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/shell/transports/ServerContext.hpp"

namespace ltv::shell {

class BridgeSocket : public std::enable_shared_from_this<BridgeSocket> {
 public:
  BridgeSocket(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);

  // Completes the upgrade the HTTP session has already checked.
  void run(boost::beast::http::request<boost::beast::http::empty_body> upgrade);

 private:
  void onAccept(boost::beast::error_code error);
  void read();
  void onRead(boost::beast::error_code error);
  void enqueue(std::string message);
  void writeNext();
  void onWrite(boost::beast::error_code error);
  // For a client that does not read: drops what waits and closes with a policy code.
  void closeUnread();
  void close();
  void finish();

  class Peer;
  boost::beast::websocket::stream<boost::beast::tcp_stream> socket_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;  // the front one is being written
  std::size_t unsentBytes_ = 0;
  boost::asio::steady_timer closeDeadline_;
  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<Client> peer_;
  bool joined_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace ltv::shell
