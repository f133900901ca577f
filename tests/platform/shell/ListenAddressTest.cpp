#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/shell/transports/ListenAddress.hpp"

namespace ltv::shell {
namespace {

TEST(ListenAddressTest, AcceptsLoopbackOnly) {
  struct Accepted {
    const char* text;
    const char* address;
    std::uint16_t port;
  };
  for (const Accepted& c : {Accepted{"127.0.0.1:8080", "127.0.0.1", 8080}, Accepted{"localhost:0", "127.0.0.1", 0},
                            Accepted{"127.1.2.3:65535", "127.1.2.3", 65535}, Accepted{"[::1]:9000", "::1", 9000}}) {
    SCOPED_TRACE(c.text);
    ListenAddress listen = parseListenAddress(c.text);
    EXPECT_EQ(listen.address.to_string(), c.address);
    EXPECT_EQ(listen.port, c.port);
  }
  // Refused are wildcard addresses, a private-network address, a host name other than localhost, a
  // missing host or port, a port above 65535, a signed port and a port with a letter in it.
  for (const char* refused : {"0.0.0.0:80", "192.168.1.2:80", "[::]:80", "example.com:80", "127.0.0.1",
                              "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:8o", ":80"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(parseListenAddress(refused), std::invalid_argument);
  }
}

}  // namespace
}  // namespace ltv::shell
