#pragma once

#include <string>
#include <string_view>

namespace ltv {

// The standard Base64 text of the bytes: padding kept, no line breaks.
std::string base64Encoded(std::string_view bytes);

}  // namespace ltv
