#pragma once

// A stored body read member by member: each top-level property with its value as JSON text, found
// without building a tree, for readers that pass most values on as they are and read only a few.

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/store/Record.hpp"

namespace ltv::store {

struct BodyMember {
  std::string_view name;
  std::string_view value;  // the value's JSON text, as stored
};
using BodyMembers = std::vector<BodyMember>;

// The members of a body in their stored order. Meant for text the store wrote itself
// (Store::StoredText::asWritten): none when the text is not one compact JSON object (no white
// space, names without escapes), which such text always is.
std::optional<BodyMembers> bodyMembers(std::string_view body);

// The member of that name; none when the body lacks it.
std::optional<std::string_view> member(const BodyMembers& members, std::string_view name);

// The value of a member's JSON text; a string without escapes and the literals are read without
// the parser. Throws Json's parse error on text that is not JSON.
Json memberValue(std::string_view text);

// Reads only the named stored properties from the members, by the record's own rules for a body;
// the others keep their defaults, as do named properties the body lacks.
template <Record T>
void loadMembers(T& value, const BodyMembers& members, std::initializer_list<std::string_view> names, Store* store) {
  for (const auto& f : T::recordType().fields()) {
    if (!f.isStored() || std::find(names.begin(), names.end(), f.property.name) == names.end()) continue;
    if (auto text = member(members, f.property.name)) f.load(value, memberValue(*text), store);
  }
}

}  // namespace ltv::store
