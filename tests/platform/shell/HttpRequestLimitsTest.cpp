/*
 * Sends hand-written HTTP requests to a WebSocketTransport built with default options, each on its
 * own connection, and checks the status code that comes back. The cases cover a garbage request
 * line, raw bytes (400), long targets (414), a huge header or many headers (431), duplicated Host
 * or Origin headers (400) and one valid WebSocket upgrade (101). A final ordinary request shows
 * that the listener still answers once every refusal has been sent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/shell/transports/WebSocketTransport.hpp"
#include "tests/platform/shell/WebClient.hpp"

namespace ltv::shell {
namespace {

// Requests that cannot be served get a status that says why, never a silent close.
TEST(HttpRequestLimitsTest, MalformedOrOversizedRequestsGetTheirStatus) {
  Bridge bridge;
  WebSocketTransport transport(bridge, WebSocketTransport::Options{});
  // rawRequest sends the bytes exactly as given, so each case carries its own Host line naming the
  // server's real port and its own blank line that ends the headers.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(transport.port()) + "\r\n";
  // These headers make a request into a WebSocket handshake. The 101 case shows that they are
  // complete as written.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(transport.port()) + "\r\n";
  // The upgrade is refused without the transport's token, so the only case that expects 101 must
  // aim at this target.
  const std::string bridgeTarget = "/bridge?token=" + transport.token();
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // rawRequest answers 0 when no response arrives, so every expected status also requires the
  // server to reply rather than just close.
  const Case cases[] = {
      {"well formed", "GET / HTTP/1.1\r\n" + host + "\r\n", 200},
      {"garbage request line", "HELLO THERE\r\n\r\n", 400},
      {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"8 KB target", "GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"5 KB target", "GET /" + std::string(5 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"2 MB header", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(2 * 1024 * 1024, 'b') + "\r\n\r\n", 431},
      {"many headers",
       "GET / HTTP/1.1\r\n" + host +
           [] {
             std::string many;
             // Each line is 9 to 11 bytes, 10890 bytes for all 1000 headers, far smaller than the
             // 2 MB case, yet still expected to draw 431.
             for (int i = 0; i < 1000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
             return many;
           }() +
           "\r\n",
       431},
      {"two Host headers", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
      {"two Host headers, the good one second", "GET / HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 400},
      {"upgrade with one Origin", "GET " + bridgeTarget + " HTTP/1.1\r\n" + host + upgrade + origin + "\r\n", 101},
      {"upgrade with two Origins",
       "GET " + bridgeTarget + " HTTP/1.1\r\n" + host + upgrade + origin + "Origin: http://evil.example\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case keeps a connection the server has refused from touching the next
    // case.
    test::WebClient client(transport.port());
    EXPECT_EQ(client.rawRequest(c.request), c.status);
  }
  // The server still serves after all that.
  test::WebClient client(transport.port());
  // The verb type comes from Boost.Beast; a 200 here shows that none of the refusals above stopped
  // the listener.
  EXPECT_EQ(client.request(boost::beast::http::verb::get, "/").status, 200);
}

}  // namespace
}  // namespace ltv::shell
