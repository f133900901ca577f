#pragma once

// Numbers that the server sends either as JSON numbers or as numeric texts.

#include <optional>
#include <string>

#include "platform/foundation/Json.hpp"

// The value of a text that is wholly one finite number as strtod reads it in the C locale, with
// no leading blank; none for any other text.
std::optional<double> numericTextValue(const std::string& text);

// Key readers for a record's field table. A JSON number is taken as it is; a text gives its
// numeric value, or 0 when it is not numeric. Anything else (a missing key and null included)
// fails the record for the required form and leaves the optional form absent.
void readNumberOrText(const ltv::Json& object, const std::string& key, double& out);
void readOptionalNumberOrText(const ltv::Json& object, const std::string& key, std::optional<double>& out);
