#pragma once

#include <string_view>

namespace ltv {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view bytes);

}  // namespace ltv
