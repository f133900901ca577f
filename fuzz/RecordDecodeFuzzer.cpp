// Arbitrary bytes through the decoders of the server's documents: the library item and the
// playback session (which embeds a server item and a local one). A document either fails with a
// DecodeError or gives a record that encodes, and whose encoding decodes again to the same
// encoding (local copies are made by that round trip). No decoded record may hold a number JSON
// cannot carry, so an EncodeError is a fault too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "App/App/AppDelegate.hpp"
#include "App/Shared/records/LibraryItem.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/system/FileLocations.hpp"

namespace {

using ltv::Json;

[[noreturn]] void fault(const char* type, const char* what) {
  std::fprintf(stderr, "record decode fuzzer: %s: %s\n", type, what);
  std::abort();
}

template <ltv::store::Record T>
void checkRoundTrip(const Json& document, const char* type) {
  T record;
  try {
    record = ltv::store::decodeJson<T>(document);
  } catch (const ltv::store::DecodeError&) {
    return;
  }
  Json encoded;
  try {
    encoded = ltv::store::encodeJson(record);
  } catch (const ltv::store::EncodeError&) {
    fault(type, "a decoded record does not encode");
  }
  try {
    if (ltv::store::encodeJson(ltv::store::decodeJson<T>(encoded)) != encoded)
      fault(type, "the encoding does not decode to itself");
  } catch (const ltv::store::DecodeError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fault(type, "the encoding does not decode again");
  }
  (void)encoded.dump();
}

}  // namespace

// Local items write file URLs under the documents folder (and make its folders): a data folder of
// the run's own keeps them, and the store their log lines go to, away from the user's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/ltv-fuzz-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  ltv::sys::setDataDirectory(pattern);
  ltv::store::Configuration::setDefaultConfiguration(AppDelegate::makeStoreConfiguration());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json document = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;
  checkRoundTrip<LibraryItem>(document, "library item");
  checkRoundTrip<PlaybackSession>(document, "playback session");
  return 0;
}
