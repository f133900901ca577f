/*
 * Checks SecureStorage's token calls on whatever keychain the process chose: each test works under
 * a new UUID, an OutputWatch captures the console, and the test compares the exact lines printed,
 * each made by line(). Refresh-token calls print a success or failure line with the server id and
 * a status, access-token calls print nothing, and expectNowhere then confirms that no secret
 * reached any output. A FailingKeychainInstalled scope makes keychain calls fail so the failure
 * lines can be seen.
 */
#include <gtest/gtest.h>

#include "App/Shared/util/SecureStorage.hpp"
#include "platform/foundation/Uuid.hpp"
#include "platform/system/Keychain.hpp"
#include "tests/App/util/FailingKeychain.hpp"
#include "tests/App/util/OutputWatch.hpp"
#include "tests/support/AppEnvironment.hpp"

namespace ltv::test {
namespace {

// Runs on whichever keychain the process chose, so every test has ids of its own: a Secret
// Service outlives the test.
class SecureStorageTest : public testing::Test {
 protected:
  AppEnvironment env;
  SecureStorage storage;
  // A new UUID for each test object, so items left in a keychain by another test or run never
  // match.
  const std::string id = newUuid();
  // The prefix and the trailing newline match what SecureStorage prints, so the console
  // comparisons are exact.
  std::string line(const std::string& text) { return "SecureStorage: " + text + "\n"; }
};

TEST_F(SecureStorageTest, StoringTwiceKeepsTheSecondToken) {
  OutputWatch watch;
  EXPECT_TRUE(storage.storeRefreshToken(id, "refresh-one"));
  EXPECT_TRUE(storage.storeRefreshToken(id, "refresh-two"));
  EXPECT_EQ(storage.retrieveRefreshToken(id), "refresh-two");
  // Both stores print the same line, with the id and never the token.
  EXPECT_EQ(watch.console(), line("Successfully stored encrypted refresh token for server: " + id) +
                                 line("Successfully stored encrypted refresh token for server: " + id));
  watch.expectNowhere("refresh-one");
  watch.expectNowhere("refresh-two");
  // Cleanup: the keychain may outlive the process, so the test leaves no item behind.
  storage.removeRefreshToken(id);
}

TEST_F(SecureStorageTest, RemovingTwiceSucceedsBothTimesAndLeavesNothing) {
  storage.storeRefreshToken(id, "refresh");
  // The watch starts after the store, so that store's success line is not part of the expected
  // output.
  OutputWatch watch;
  EXPECT_TRUE(storage.removeRefreshToken(id));
  EXPECT_TRUE(storage.removeRefreshToken(id));
  EXPECT_EQ(storage.retrieveRefreshToken(id), std::nullopt);
  const std::string removed = line("Successfully removed refresh token for server: " + id);
  // Removing a missing item still prints success and returns true; only the retrieve afterwards
  // prints a failure, with the status the keychain gives for an item it did not find.
  const std::string notFound = line("Failed to retrieve refresh token for server: " + id + ", status: -25300");
  EXPECT_EQ(watch.console(), removed + removed + notFound);
}

TEST_F(SecureStorageTest, RefreshAndAccessTokensAreApartAndAccessTokensPrintNothing) {
  OutputWatch watch;
  EXPECT_TRUE(storage.storeAccessToken(id, "access-secret"));
  EXPECT_EQ(storage.retrieveAccessToken(id + "-other"), std::nullopt);
  // The access-token store and the failed lookup under another id print nothing at all.
  EXPECT_EQ(watch.console(), "");

  // The refresh token is stored and removed under the same id, and the access token must still be
  // there afterwards, because the two kinds are kept under different account names.
  storage.storeRefreshToken(id, "refresh");
  storage.removeRefreshToken(id);
  EXPECT_EQ(storage.retrieveAccessToken(id), "access-secret");
  EXPECT_TRUE(storage.removeAccessToken(id));
  EXPECT_EQ(storage.retrieveAccessToken(id), std::nullopt);
  watch.expectNowhere("access-secret");
}

TEST_F(SecureStorageTest, BytesThatAreNotTextAreNoToken) {
  OutputWatch watch;
  // Bytes that are not valid text are refused before the keychain is reached: only the conversion
  // failure is printed, with no status line.
  EXPECT_FALSE(storage.storeRefreshToken(id, "bad\xC3("));
  // Writes the bytes straight through the keychain under the account name SecureStorage uses, so
  // retrieve finds an item it cannot turn into text and reports status 0.
  ASSERT_EQ(sys::keychain()->store(SecureStorage::service, "refresh_token_" + id, "\xFF\xFE"),
            sys::KeychainStatus::success);
  EXPECT_EQ(storage.retrieveRefreshToken(id), std::nullopt);
  EXPECT_EQ(watch.console(), line("Failed to convert refresh token to data") +
                                 line("Failed to retrieve refresh token for server: " + id + ", status: 0"));
  storage.removeRefreshToken(id);
}

TEST_F(SecureStorageTest, KeychainFailuresPrintTheirStatus) {
  OutputWatch watch;
  {
    // While this object lives, each keychain call fails: the three refresh-token calls each print
    // their failure with status -1, and the access-token store returns false but prints nothing.
    FailingKeychainInstalled failing;
    EXPECT_FALSE(storage.storeRefreshToken(id, "refused-secret"));
    EXPECT_EQ(storage.retrieveRefreshToken(id), std::nullopt);
    EXPECT_FALSE(storage.removeRefreshToken(id));
    EXPECT_FALSE(storage.storeAccessToken(id, "refused-secret"));
  }
  EXPECT_EQ(watch.console(), line("Failed to store refresh token for server: " + id + ", status: -1") +
                                 line("Failed to retrieve refresh token for server: " + id + ", status: -1") +
                                 line("Failed to remove refresh token for server: " + id + ", status: -1"));
  watch.expectNowhere("refused-secret");
}

}  // namespace
}  // namespace ltv::test
