#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "App/Shared/util/SecureStorage.hpp"
#include "platform/system/Keychain.hpp"
#include "tests/App/util/OutputWatch.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/SecretTool.hpp"

namespace ltv::test {
namespace {

// Runs where a Secret Service is on the session bus (tests/support/with-secret-service.sh makes
// one); elsewhere the process uses the file store and these tests have nothing to check.
class KeychainSecretServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (sys::keychain()->backendName() == "Secret Service") return;
    if (std::getenv("LTV_REQUIRE_SECRET_SERVICE")) FAIL() << "the Secret Service was expected";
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
  const std::string items =
      secretTool("search --all service LyretomevaultsRefreshTokens account refresh_token_abc");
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

}  // namespace
}  // namespace ltv::test
