#pragma once

#include <string>

namespace ltv {

// A new random UUID in its 36-character upper-case text form.
std::string newUuid();

}  // namespace ltv
