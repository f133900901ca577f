/*
 * Parses the "--listen" text into an address and a port. Throws std::invalid_argument, with a
 * message quoting the text, when the form, port or address is bad or the address is not loopback.
 */
#include "platform/shell/transports/ListenAddress.hpp"

#include <charconv>
#include <stdexcept>

namespace ltv::shell {

ListenAddress parseListenAddress(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  // The last colon splits host from port, so "[::1]:9000" splits into "[::1]" and "9000", and the
  // brackets are then stripped.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    throw std::invalid_argument("listen address " + quoted + " needs the form HOST:PORT");
  }
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  unsigned port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars must use up all of portText. "80x" stops early and is refused; a leading '-' or a
  // number too big for unsigned fails outright; 65536 parses but fails the range check.
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    throw std::invalid_argument("listen address " + quoted + " has no valid port (0 to 65535)");
  }

  ListenAddress listen{.port = static_cast<std::uint16_t>(port)};
  if (host == "localhost") {
    listen.address = boost::asio::ip::address_v4::loopback();
    return listen;
  }
  boost::system::error_code invalid;
  listen.address = boost::asio::ip::make_address(std::string(host), invalid);
  if (invalid) throw std::invalid_argument("listen address " + quoted + " has no valid IP address");
  if (!listen.address.is_loopback()) {
    throw std::invalid_argument("refusing to listen on " + std::string(host) +
                                ": only a loopback address (127.0.0.1, ::1, localhost) is allowed");
  }
  return listen;
}

}  // namespace ltv::shell
