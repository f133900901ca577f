/*
 * Checks the decoding rules and round trips for User, Library and Folder. Required texts fail the
 * whole record when they are missing or null. List fields are lenient: a list that is not an
 * array, or one that holds a single bad element, decodes as empty instead of failing. Encoded
 * forms keep a fixed key order and write empty lists as [].
 */
#include <gtest/gtest.h>

#include "App/Shared/records/Folder.hpp"
#include "App/Shared/records/Library.hpp"
#include "App/Shared/records/User.hpp"
#include "tests/App/records/SampleDocuments.hpp"
#include "tests/support/RecordTestSupport.hpp"

namespace ltv::test {
namespace {

using store::decodeJson;
using store::encodeJson;

TEST(UserCoding, DecodingRules) {
  // Builds a check that the decoded user holds exactly n progress entries.
  auto progressCount = [](std::size_t n) { return [n](const User& u) { EXPECT_EQ(u.mediaProgress.size(), n); }; };
  // A single bad entry, such as one lacking userId or with a boolean duration, empties the whole
  // progress list instead of dropping only that entry.
  expectDecodeRules<User>(userDocument(),
                          {
                              {"IdNull", "/id", nullptr, {}},
                              {"UsernameMissing", "/username", kMissing, {}},
                              {"AllProgressInOrder", "/isActive", false,
                               [](const User& u) {
                                 // Changing an unrelated key leaves all three progress entries
                                 // decoded, in document order.
                                 ASSERT_EQ(u.mediaProgress.size(), 3u);
                                 EXPECT_EQ(u.mediaProgress[0].id, "li_8f3a-ep_77");
                                 EXPECT_EQ(u.mediaProgress[1].id, "li_9b2c");
                                 EXPECT_EQ(u.mediaProgress[2].currentTime, 12.5);
                               }},
                              {"ProgressMissing", "/mediaProgress", kMissing, progressCount(0)},
                              {"ProgressNotAnArray", "/mediaProgress", Json::object(), progressCount(0)},
                              {"OneProgressLacksUserId", "/mediaProgress/1/userId", kMissing, progressCount(0)},
                              {"OneProgressDurationBoolean", "/mediaProgress/2/duration", false, progressCount(0)},
                          });
}

// mediaType must be text; folders follow the same all-or-nothing list rule as the user's progress.
TEST(LibraryCoding, DecodingRules) {
  expectDecodeRules<Library>(libraryDocument(), {
                                                    {"NameMissing", "/name", kMissing, {}},
                                                    {"IconMissing", "/icon", kMissing, {}},
                                                    {"MediaTypeOfAnotherType", "/mediaType", 1, {}},
                                                    {"FoldersNotAnArray", "/folders", "x",
                                                     [](const Library& l) { EXPECT_TRUE(l.folders.empty()); }},
                                                    {"OneFolderLacksFullPath", "/folders/0/fullPath", kMissing,
                                                     [](const Library& l) { EXPECT_TRUE(l.folders.empty()); }},
                                                });
  expectDecodeRules<Folder>(folderDocument(), {
                                                  {"IdMissing", "/id", kMissing, {}},
                                                  {"FullPathNull", "/fullPath", nullptr, {}},
                                              });
  // A default library is named Unknown, not left empty.
  EXPECT_EQ(Library{}.name, "Unknown");
}

TEST(LibraryAndUserRoundTrip, ServerDocuments) {
  Library library = decodeJson<Library>(libraryDocument());
  EXPECT_EQ(encodeJson(library).dump(),
            R"({"id":"lib_1","name":"Audiobooks","folders":[{"id":"fol_1","fullPath":"/audiobooks"},)"
            R"({"id":"fol_2","fullPath":"/more audiobooks"}],"icon":"books","mediaType":"book"})");
  EXPECT_EQ(decodeJson<Library>(encodeJson(library)), library);
  library.folders.clear();
  EXPECT_EQ(encodeJson(library)["folders"], Json::array());

  User user = decodeJson<User>(userDocument());
  Json encoded = encodeJson(user);
  // Only id, username and mediaProgress are written back, whatever else the server document held,
  // such as isActive.
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"id", "username", "mediaProgress"}));
  EXPECT_EQ(encoded["mediaProgress"][2]["currentTime"], 12.5);
  EXPECT_EQ(decodeJson<User>(encoded), user);
  // A default user encodes empty texts and an empty array, never null.
  EXPECT_EQ(encodeJson(User{}).dump(), R"({"id":"","username":"","mediaProgress":[]})");
}

}  // namespace
}  // namespace ltv::test
