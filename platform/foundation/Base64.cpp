#include "platform/foundation/Base64.hpp"

#include <openssl/evp.h>

#include "platform/modules/OnDemandModule.hpp"

namespace ltv {
namespace {

// libcrypto's block codec, loaded with the first text coded: a start codes none.
int encodeBlock(unsigned char* out, const unsigned char* in, int length) {
  static const auto encode =
      modules::libraryFunction<decltype(&::EVP_EncodeBlock)>("libcrypto.so.3", "EVP_EncodeBlock");
  return encode(out, in, length);
}

int decodeBlock(unsigned char* out, const unsigned char* in, int length) {
  static const auto decode =
      modules::libraryFunction<decltype(&::EVP_DecodeBlock)>("libcrypto.so.3", "EVP_DecodeBlock");
  return decode(out, in, length);
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = encodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Padding only at the end, and at most two of it.
  const std::size_t padded = text.find('=');
  if (text.size() % 4 != 0 ||
      (padded != std::string_view::npos &&
       (padded + 2 < text.size() || text.find_first_not_of('=', padded) != std::string_view::npos)))
    return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  const int written = decodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // The block decoder counts the padding as bytes of zeros.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

}  // namespace ltv
