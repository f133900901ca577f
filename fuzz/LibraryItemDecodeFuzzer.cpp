// Arbitrary bytes through the library-item decoder, as any server answer may arrive. A document
// either fails with a DecodeError or gives an item that encodes, and whose encoding decodes again
// to the same encoding (local copies are made by that round trip). No decoded item may hold a
// number JSON cannot carry, so an EncodeError is a fault too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "App/Shared/records/LibraryItem.hpp"
#include "platform/foundation/Json.hpp"

namespace {

using ltv::Json;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "library item fuzzer: %s\n", what);
  std::abort();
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
    fault("a decoded item does not encode");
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
