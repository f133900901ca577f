#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "App/Shared/util/SecureStorage.hpp"
#include "platform/system/Keychain.hpp"
#include "platform/system/KeychainFileStore.hpp"
#include "tests/App/util/OutputWatch.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/PrivateKeyring.hpp"
#include "tests/support/SecretTool.hpp"

namespace ltv::test {
namespace {

// Runs where a Secret Service is on the session bus (tests/support/with-secret-service.sh makes
// one); elsewhere the process uses the file store and these tests have nothing to check.
class KeychainSecretServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (sys::keychain()->backendName() == "Secret Service") return;
    if (privateKeyring() == PrivateKeyring::withDefaultCollection) FAIL() << "the Secret Service was expected";
    GTEST_SKIP() << "no Secret Service on a session bus";
  }
  AppEnvironment env;
  SecureStorage storage;
};

TEST_F(KeychainSecretServiceTest, TheDesktopClientSeesTheRefreshToken) {
  const std::string lookup = "lookup service LyretomevaultsRefreshTokens account refresh_token_abc";
  OutputWatch watch;
  ASSERT_TRUE(storage.storeRefreshToken("abc", "earlier-secret"));
  ASSERT_TRUE(storage.storeRefreshToken("abc", "tok"));
  EXPECT_EQ(secretTool(lookup), "tok");
  const std::string items = secretTool("search --all service LyretomevaultsRefreshTokens account refresh_token_abc");
  EXPECT_EQ(items.find("earlier-secret"), std::string::npos) << "the second store replaced the first item";

  EXPECT_TRUE(storage.removeRefreshToken("abc"));
  EXPECT_EQ(secretTool(lookup), "");
  EXPECT_EQ(storage.retrieveRefreshToken("abc"), std::nullopt);
  watch.expectNowhere("earlier-secret");
}

TEST_F(KeychainSecretServiceTest, ItemsOfOtherClientsWithTheSameAttributesCount) {
  ASSERT_EQ(std::system("printf 'from-the-desktop' | timeout 20 secret-tool store --label=other "
                        "service LyretomevaultsRefreshTokens account access_token_desk 2>/dev/null"),
            0);
  EXPECT_EQ(storage.retrieveAccessToken("desk"), "from-the-desktop");
  EXPECT_TRUE(storage.removeAccessToken("desk"));
  EXPECT_EQ(secretTool("lookup service LyretomevaultsRefreshTokens account access_token_desk"), "");
}

// A keyring never unlocked has no default collection, and making one wants a new password at a
// prompt nobody sees: nothing can be stored there, so the tokens go to the file store, and one line
// says why. Runs first in its process (the choice is made once).
TEST(KeychainWithoutDefaultCollectionTest, TheFileStoreKeepsTheTokens) {
  if (privateKeyring() != PrivateKeyring::withoutDefaultCollection)
    GTEST_SKIP() << "needs a private keyring without a default collection";
  LogCapture log;
  AppEnvironment env;
  SecureStorage storage;
  ASSERT_TRUE(storage.storeRefreshToken("abc", "tok"));
  EXPECT_EQ(sys::keychain()->backendName(), "file store");
  EXPECT_EQ(storage.retrieveRefreshToken("abc"), "tok");
  EXPECT_TRUE(std::filesystem::exists(env.dataDirectory() / sys::KeychainFileStore::fileName));
  EXPECT_EQ(secretTool("lookup service LyretomevaultsRefreshTokens account refresh_token_abc"), "");

  const auto records = log.records();
  std::vector<std::string> choices;
  for (const auto& r : records)
    if (r.text.starts_with("Keychain")) choices.push_back(r.text);
  ASSERT_EQ(choices.size(), 1u) << testing::PrintToString(choices);
  EXPECT_NE(choices[0].find("no default collection"), std::string::npos) << choices[0];
  EXPECT_NE(choices[0].find("using the file store"), std::string::npos) << choices[0];
}

// A locked login keyring is the desktop's to unlock: the tokens kept in it must be found again at
// the next start, so it is not passed over for the file store.
TEST(KeychainWithLockedDefaultCollectionTest, TheSecretServiceStaysChosen) {
  if (privateKeyring() != PrivateKeyring::lockedDefaultCollection)
    GTEST_SKIP() << "needs a private keyring whose default collection is locked";
  AppEnvironment env;
  EXPECT_EQ(sys::keychain()->backendName(), "Secret Service");
  EXPECT_FALSE(std::filesystem::exists(env.dataDirectory() / sys::KeychainFileStore::fileName));
}

}  // namespace
}  // namespace ltv::test
