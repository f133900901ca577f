/*
 * Checks UTF-8 by decoding each sequence from its lead byte and requiring continuation bytes. It
 * then rejects overlong forms, surrogates and values above U+10FFFF.
 */
#include "platform/foundation/Utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace ltv {

bool isUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07;
    } else {
      // Stray continuation bytes (10xxxxxx) and lead bytes 0xF8 through 0xFF end up here.
      return false;
    }
    // A multi-byte sequence cut short by the end of input fails.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Holds the smallest code point allowed for each sequence length. For example, C0 80 decodes
    // to 0, which is below 0x80, so it is rejected as overlong.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace ltv
