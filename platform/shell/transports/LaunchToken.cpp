/*
 * Makes the launch token from 32 bytes of getrandom output written as hex. Compares a presented
 * token with it in a time that depends only on the length.
 */
#include "platform/shell/transports/LaunchToken.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ltv::shell {

std::string makeLaunchToken() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop resumes
    // where it stopped until all 32 bytes are filled.
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t byte : bytes) {
    // High nibble first: the byte 0xa7 becomes "a7", so 32 bytes give 64 characters.
    token += digits[byte >> 4];
    token += digits[byte & 0x0f];
  }
  return token;
}

bool tokensEqual(std::string_view presented, std::string_view expected) {
  // The length is no secret (always 64); the content is compared without an early exit.
  if (presented.size() != expected.size()) return false;
  // volatile keeps the compiler from ending the loop once a difference is found.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference = difference | static_cast<std::uint8_t>(presented[i] ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace ltv::shell
