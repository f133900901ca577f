#pragma once

// Table-driven decoding checks shared by the record tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/store/Record.hpp"

namespace ltv::test {

// As a case's value: the key is removed from the document.
inline const Json kMissing = Json(Json::value_t::discarded);

inline std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The document with the value at a JSON pointer ("/metadata/ext") replaced, added or removed.
inline Json withValue(Json document, const std::string& pointer, const Json& value) {
  Json::json_pointer at(pointer);
  if (value.is_discarded()) {
    Json& parent = document[at.parent_pointer()];
    if (parent.is_array()) {
      parent.erase(std::stoul(at.back()));
    } else {
      parent.erase(at.back());
    }
  } else {
    document[at] = value;
  }
  return document;
}

template <class T>
struct DecodeCase {
  std::string name;
  std::string pointer;
  Json value;
  // Checks the decoded record; none when the whole record must fail.
  std::function<void(const T&)> check;
};

template <ltv::store::Record T>
void expectDecodeRules(const Json& base, const std::vector<DecodeCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = withValue(base, c.pointer, c.value);
    if (!c.check) {
      EXPECT_THROW(ltv::store::decodeJson<T>(document), ltv::store::DecodeError);
      continue;
    }
    try {
      c.check(ltv::store::decodeJson<T>(document));
    } catch (const ltv::store::DecodeError& e) {
      ADD_FAILURE() << "decoding failed: " << e.what();
    }
  }
}

}  // namespace ltv::test
