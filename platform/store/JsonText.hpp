#pragma once

// JSON text written straight into a string, byte for byte as Json::dump() writes the same value,
// for the store's bodies and the texts made from them: a value this writer takes needs no tree.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/Json.hpp"

namespace ltv::store {

// A JSON string. Text that is not well-formed UTF-8 fails as Json::dump() fails on it.
void appendJsonString(std::string& out, std::string_view text);
void appendJsonInteger(std::string& out, std::int64_t value);
void appendJsonInteger(std::string& out, std::uint64_t value);
// Null, booleans, strings and integers directly; other values through Json::dump().
void appendJsonValue(std::string& out, const Json& value);

}  // namespace ltv::store
