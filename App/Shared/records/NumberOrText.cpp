#include "App/Shared/records/NumberOrText.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <locale.h>

#include "platform/store/Record.hpp"

namespace {

// strtod follows the global locale, which the process may have changed; the texts are C-locale.
locale_t cLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

std::optional<double> numberOrText(const ltv::Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  return numericTextValue(value.get_ref<const std::string&>()).value_or(0);
}

}  // namespace

std::optional<double> numericTextValue(const std::string& text) {
  if (text.empty() || std::strchr(" \t\n\v\f\r", text.front()) != nullptr) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = ::strtod_l(begin, &end, cLocale());
  // A NUL inside the text ends strtod's reading early and so counts as a leftover.
  if (end != begin + text.size()) return std::nullopt;
  // "nan", "inf" and overflowing texts have no JSON form, so they are not taken as numbers.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

void readNumberOrText(const ltv::Json& object, const std::string& key, double& out) {
  auto it = object.find(key);
  auto value = it == object.end() ? std::nullopt : numberOrText(*it);
  if (!value) throw ltv::store::DecodeError("key \"" + key + "\" is neither a number nor a text");
  out = *value;
}

void readOptionalNumberOrText(const ltv::Json& object, const std::string& key, std::optional<double>& out) {
  auto it = object.find(key);
  out = it == object.end() ? std::nullopt : numberOrText(*it);
}
