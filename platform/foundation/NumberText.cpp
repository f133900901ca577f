/*
 * Formats floats and doubles as the shortest decimal text that std::to_chars gives for them. It
 * appends ".0" only when that text is bare digits, so the value does not read as an integer.
 */
#include "platform/foundation/NumberText.hpp"

#include <charconv>
#include <cmath>

namespace ltv {
namespace {

template <class F>
std::string shortest(F value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // Infinity and NaN are left as written, and exponent forms such as "1e+20" already have an "e".
  // Only text like "150" becomes "150.0".
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string formatDouble(double value) { return shortest(value); }
std::string formatFloat(float value) { return shortest(value); }

}  // namespace ltv
