#pragma once

#include <string>
#include <string_view>

namespace ltv {

// The standard Base64 text of the bytes: padded, without line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace ltv
