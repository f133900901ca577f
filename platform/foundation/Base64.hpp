#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ltv {

// The standard Base64 text of the bytes: padded, without line breaks.
std::string base64Encode(std::string_view bytes);
// The bytes of such a text; none when it is not one.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace ltv
