// Arbitrary bytes through the library-item decoder, as any server answer may arrive. A document
// either fails with a DecodeError or gives an item that encodes, and whose encoding decodes again
// to the same encoding (local copies are made by that round trip). The one EncodeError allowed is
// for a number JSON cannot hold, which only a document that carries one can cause.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "App/Shared/records/LibraryItem.hpp"
#include "platform/foundation/Json.hpp"

namespace {

using ltv::Json;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "library item fuzzer: %s\n", what);
  std::abort();
}

// A number too large for a double, or a text that a number-or-text key turns into one.
bool carriesNonFinite(const Json& document) {
  std::vector<const Json*> pending{&document};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_number_float() && !std::isfinite(value->get<double>())) return true;
    if (value->is_string()) {
      const auto& text = value->get_ref<const std::string&>();
      if (!std::isfinite(std::strtod(text.c_str(), nullptr))) return true;
    }
    if (value->is_structured())
      for (const auto& child : *value) pending.push_back(&child);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json document = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;

  LibraryItem item;
  try {
    item = ltv::store::decodeJson<LibraryItem>(document);
  } catch (const ltv::store::DecodeError&) {
    return 0;
  }

  Json encoded;
  try {
    encoded = ltv::store::encodeJson(item);
  } catch (const ltv::store::EncodeError&) {
    if (!carriesNonFinite(document)) fault("an EncodeError without a non-finite number");
    return 0;
  }

  try {
    if (ltv::store::encodeJson(ltv::store::decodeJson<LibraryItem>(encoded)) != encoded)
      fault("the encoding does not decode to itself");
  } catch (const ltv::store::DecodeError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fault("the encoding does not decode again");
  }
  (void)encoded.dump();
  return 0;
}
