/*
 * Fuzzes the decoders of ten record types. Each sample server document is copied with one key
 * replaced by, or dropped for, each of a fixed set of awkward JSON values, at every nesting depth
 * plus one unknown top-level key. Decoding must then either throw DecodeError or give a record
 * that encodes again without throwing. A second test passes the odd values that are not objects
 * straight to the decoder and requires DecodeError. The Sample template ties each record type to
 * the function that builds its document, so the typed suite runs both tests once per pair.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "App/Shared/records/Author.hpp"
#include "App/Shared/records/EBookFile.hpp"
#include "App/Shared/records/FileMetadata.hpp"
#include "App/Shared/records/Folder.hpp"
#include "App/Shared/records/Library.hpp"
#include "App/Shared/records/LibraryFile.hpp"
#include "App/Shared/records/LocalFile.hpp"
#include "App/Shared/records/MediaProgress.hpp"
#include "App/Shared/records/Metadata.hpp"
#include "App/Shared/records/User.hpp"
#include "tests/App/records/SampleDocuments.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/RecordTestSupport.hpp"

namespace ltv::test {
namespace {

// Binds a record type to its sample-document function at compile time, since TYPED_TEST_SUITE
// takes types, not values; document() calls the function each time, so every test gets a fresh
// document.
template <class T, Json (*Document)()>
struct Sample {
  using Type = T;
  static Json document() { return Document(); }
};

// Every value's pointer in the document, nested ones included.
void collectPointers(const Json& value, const std::string& at, std::vector<std::string>& out) {
  // Each pointer is added before recursing, so a parent comes before its children; the empty root
  // pointer is never added and scalars add nothing. Example: {"a":[1]} gives "/a" and then "/a/0".
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string child = at + "/" + it.key();
      out.push_back(child);
      collectPointers(it.value(), child, out);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string child = at + "/" + std::to_string(i);
      out.push_back(child);
      collectPointers(value[i], child, out);
    }
  }
}

// Built once, on the first call. It mixes the missing marker, null, wrong types, integer extremes,
// a near-limit double and texts that only look numeric, so every key meets types it may not
// expect.
const std::vector<Json>& oddValues() {
  static const std::vector<Json> values = {
      kMissing,
      nullptr,
      true,
      0,
      -1,
      2.5,
      -1e308,
      std::numeric_limits<std::uint64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      "",
      "x",
      "nan",
      "-inf",
      "1e999",
      " 1",
      "0x1p3",
      Json::array(),
      Json::array({nullptr}),
      Json::object(),
      Json{{"a", 1}},
  };
  return values;
}

template <class S>
class DecodeRobustness : public testing::Test {
 protected:
  using T = typename S::Type;

  // Decoding fails only with DecodeError; whatever it accepts can be written back as JSON.
  static void expectSound(const Json& document) {
    // Any exception other than DecodeError escaping decoding is a failure; an exception thrown
    // while encoding is reported by EXPECT_NO_THROW itself.
    try {
      T value = store::decodeJson<T>(document);
      EXPECT_NO_THROW(store::encodeJson(value)) << document.dump();
    } catch (const store::DecodeError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected " << e.what() << " for " << document.dump();
    }
  }

  AppEnvironment env;  // encoding local records makes folders and may log
};

using Samples = testing::Types<Sample<FileMetadata, fileMetadataDocument>, Sample<LibraryFile, libraryFileDocument>,
                               Sample<EBookFile, ebookFileDocument>, Sample<LocalFile, localFileDocument>,
                               Sample<Author, authorDocument>, Sample<Metadata, metadataDocument>,
                               Sample<MediaProgress, mediaProgressDocument>, Sample<Folder, folderDocument>,
                               Sample<Library, libraryDocument>, Sample<User, userDocument>>;
TYPED_TEST_SUITE(DecodeRobustness, Samples);

TYPED_TEST(DecodeRobustness, AnyValueAtAnyKeyFailsOnlyWithDecodeError) {
  const Json base = TypeParam::document();
  std::vector<std::string> pointers;
  collectPointers(base, "", pointers);
  // An unknown top-level key checks that extra keys are either tolerated or rejected only through
  // DecodeError.
  pointers.push_back("/unknownKey");
  for (const auto& pointer : pointers)
    for (const auto& value : oddValues()) {
      // Dropping a key the base lacks, which here can only be /unknownKey, would just repeat the
      // unchanged document, so that pair is skipped.
      if (value.is_discarded() && !base.contains(Json::json_pointer(pointer))) continue;
      this->expectSound(withValue(base, pointer, value));
    }
}

TYPED_TEST(DecodeRobustness, NonObjectsFail) {
  for (const auto& value : oddValues()) {
    // The missing marker is not a document and objects may decode, so both are skipped; every
    // other value, including arrays and empty text, must throw DecodeError.
    if (value.is_discarded() || value.is_object()) continue;
    EXPECT_THROW(store::decodeJson<typename TypeParam::Type>(value), store::DecodeError) << value.dump();
  }
}

}  // namespace
}  // namespace ltv::test
