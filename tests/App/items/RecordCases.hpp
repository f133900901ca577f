#pragma once

// The server documents under fixtures/, and a table of changes to a document, each with the one
// value it costs the decoded record (or the failure of the whole record).

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/store/Record.hpp"
#include "tests/support/RecordTestSupport.hpp"

namespace ltv::test {

inline Json fixture(const std::string& name) {
  std::ifstream in(std::string(LTV_ITEM_FIXTURES) + "/" + name);
  if (!in) throw std::runtime_error("no fixture " + name);
  return Json::parse(in);
}

using Written = std::optional<std::pair<std::string, Json>>;

struct KeyCase {
  std::string name;
  std::string pointer;  // the value changed in the document
  Json value;           // kMissing removes it
  // None: the whole record fails. Otherwise the one place (a JSON pointer) where the decoded
  // record's encoding differs from that of the unchanged document, and what it holds there.
  Written written;
};

inline Written fails() { return std::nullopt; }
inline Written writes(std::string pointer, Json value) { return std::pair{std::move(pointer), std::move(value)}; }

template <ltv::store::Record T>
void expectKeyRules(const Json& document, const std::vector<KeyCase>& cases) {
  const Json unchanged = ltv::store::encodeJson(ltv::store::decodeJson<T>(document));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json input = withValue(document, c.pointer, c.value);
    if (!c.written) {
      EXPECT_THROW(ltv::store::decodeJson<T>(input), ltv::store::DecodeError);
      continue;
    }
    Json expected = unchanged;
    expected[Json::json_pointer(c.written->first)] = c.written->second;
    try {
      EXPECT_EQ(ltv::store::encodeJson(ltv::store::decodeJson<T>(input)), expected);
    } catch (const ltv::store::DecodeError& e) {
      ADD_FAILURE() << "decoding failed: " << e.what();
    }
  }
}

}  // namespace ltv::test
