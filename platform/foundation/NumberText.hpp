#pragma once

#include <string>

namespace ltv {

// Shortest decimal text that reads back to the same value, with at least one digit after the
// point ("150.0", "1.5"); floats are written as floats ("1.1", not "1.100000023841858").
std::string formatDouble(double value);
std::string formatFloat(float value);

}  // namespace ltv
