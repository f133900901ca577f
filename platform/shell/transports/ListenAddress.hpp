#pragma once

// The address of "--listen HOST:PORT": loopback only, since the bridge reaches the user's data.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace ltv::shell {

struct ListenAddress {
  boost::asio::ip::address address = {};
  std::uint16_t port = 0;  // 0 lets the system pick a free port
};

// "127.0.0.1:8080", "localhost:0", "[::1]:9000". Throws std::invalid_argument with a message fit
// for the user for anything else, a non-loopback host above all.
ListenAddress parseListenAddress(std::string_view text);

}  // namespace ltv::shell
