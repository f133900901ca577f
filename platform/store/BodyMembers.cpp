/*
 * Splits a compact JSON object into name and value text without building a tree. Each member is a
 * pair of views into the body, so the body must outlive the members. The scan walks the object
 * once: each value's end is found by skipping whole strings and counting brackets. Any white
 * space, escaped name or malformed text makes the whole result empty. member() looks a name up,
 * and memberValue() turns a value's text into Json, reading plain strings and the literals without
 * the parser.
 */
#include "platform/store/BodyMembers.hpp"

#include <cctype>

namespace ltv::store {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The position after the string that opens at `at`; kNone when it does not close.
std::size_t afterString(std::string_view text, std::size_t at) {
  // Each candidate quote after the opening one is tried in turn until one is not escaped.
  for (std::size_t quote = text.find('"', at + 1); quote != kNone; quote = text.find('"', quote + 1)) {
    // Escaped when an odd run of backslashes comes before it.
    std::size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
  }
  return kNone;
}

// The position after the value that starts at `at`; kNone when there is none.
std::size_t afterValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kNone;
  const char first = text[at];
  if (first == '"') return afterString(text, at);
  // Strings are skipped whole, so brackets inside them do not count. Any closer lowers the depth,
  // whatever its kind.
  if (first == '{' || first == '[') {
    int depth = 0;
    for (std::size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = afterString(text, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return kNone;
  }
  // A number or a literal.
  std::size_t end = at;
  // Takes a run such as -1.5e+3 or true. An empty run, for instance at a comma, gives kNone.
  while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                               text[end] == '+' || text[end] == '.'))
    ++end;
  return end > at ? end : kNone;
}

}  // namespace

std::optional<BodyMembers> bodyMembers(std::string_view body) {
  BodyMembers members;
  members.reserve(32);
  if (body.size() < 2 || body.front() != '{' || body.back() != '}') return std::nullopt;
  // "{}" gives an empty list rather than none.
  if (body.size() == 2) return members;
  for (std::size_t at = 1;;) {
    // Each member must begin right after the brace or the comma, since white space is not allowed.
    if (body[at] != '"') return std::nullopt;
    const std::size_t nameEnd = body.find('"', at + 1);
    if (nameEnd == kNone || nameEnd + 1 >= body.size() || body[nameEnd + 1] != ':') return std::nullopt;
    const std::string_view name = body.substr(at + 1, nameEnd - at - 1);
    // A name is a view of the raw text, so one with escapes could not be compared as written and
    // is refused.
    if (name.find('\\') != kNone) return std::nullopt;
    const std::size_t valueStart = nameEnd + 2;
    const std::size_t valueEnd = afterValue(body, valueStart);
    // A value that runs into the last character never left room for the closing brace.
    if (valueEnd == kNone || valueEnd >= body.size()) return std::nullopt;
    members.push_back({name, body.substr(valueStart, valueEnd - valueStart)});
    // For {"a":1,"b":"x"}, the member "b" ends just before the final brace, so the list is
    // complete.
    if (valueEnd == body.size() - 1) return members;
    if (body[valueEnd] != ',') return std::nullopt;
    at = valueEnd + 1;
  }
}

// Linear search; if a name occurs twice, the first one wins.
std::optional<std::string_view> member(const BodyMembers& members, std::string_view name) {
  for (const auto& m : members)
    if (m.name == name) return m.value;
  return std::nullopt;
}

Json memberValue(std::string_view text) {
  // A quoted text without backslashes is taken as the string itself, e.g. "abc" gives abc.
  // Anything with escapes goes to the parser.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && text.find('\\') == kNone)
    return std::string(text.substr(1, text.size() - 2));
  if (text == "null") return nullptr;
  if (text == "true") return true;
  if (text == "false") return false;
  return Json::parse(text);
}

}  // namespace ltv::store
