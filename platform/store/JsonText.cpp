/*
 * Writes JSON text for strings, integers and simple values straight onto the end of a caller's
 * string, matching what Json::dump() writes for the same value. appendJsonString copies runs of
 * plain bytes in bulk and escapes only quotes, backslashes and control bytes. When the text has a
 * byte of 0x80 or above, it is checked as UTF-8, and if that check fails the text goes through
 * Json::dump() instead. appendJsonValue picks a writer by the value's type and leaves floats,
 * arrays and objects to dump().
 */
#include "platform/store/JsonText.hpp"

#include <charconv>

#include "platform/foundation/Utf8.hpp"

namespace ltv::store {

namespace {

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.reserve(start + text.size() + 2);
  out += '"';
  bool ascii = true;
  // Each escape first flushes the bytes from run up to i, then moves run past the escaped byte.
  // Example: for a"b, at i=1 it appends a, sets run=2 and writes \", and the tail b is appended
  // after the loop.
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    ascii = ascii && c < 0x80;
    if (!needsEscape(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // Only text with a byte of 0x80 or above needs the UTF-8 check. resize(start) drops everything
  // written so far, including the opening quote, so the dump starts from the caller's original
  // string.
  if (!ascii && !isUtf8(text)) {
    out.resize(start);
    out += Json(std::string(text)).dump();  // throws, as dumping a record with the text does
    return;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

template <class Integer>
void appendDecimal(std::string& out, Integer value) {
  // 24 bytes is enough: the longest result is 20 characters, either -9223372036854775808 or the
  // largest uint64_t.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendJsonInteger(std::string& out, std::int64_t value) { appendDecimal(out, value); }
void appendJsonInteger(std::string& out, std::uint64_t value) { appendDecimal(out, value); }

void appendJsonValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::string: return appendJsonString(out, value.get_ref<const std::string&>());
    case Json::value_t::number_integer: return appendJsonInteger(out, value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return appendJsonInteger(out, value.get<std::uint64_t>());
    default: out += value.dump();
  }
}

}  // namespace ltv::store
