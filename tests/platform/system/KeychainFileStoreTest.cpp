/*
 * Tests a secret store that keeps one item per service and account in a single file under the data
 * directory that SetUp points at the temporary folder. It checks replacing, finding and removing
 * items, and that files and folders it makes are for their owner only. It also checks that a
 * damaged file is refused rather than overwritten. Every change goes to a new file renamed into
 * place, so a reader or a killed writer never sees a half-written file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/system/FileLocations.hpp"
#include "platform/system/KeychainFileStore.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::test {
namespace {

using sys::KeychainFileStore;
using sys::KeychainStatus;

class KeychainFileStoreTest : public testing::Test {
 protected:
  void SetUp() override { sys::setDataDirectory(dir.path()); }

  std::string found(const std::string& account) {
    std::string secret;
    return keychain.find("service", account, secret) == KeychainStatus::success ? secret : "<none>";
  }
  static std::string contents(const std::filesystem::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  }
  static unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    // A failed stat gives 0, so a missing file fails a 0600 check instead of passing by chance.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
  }

  TempDir dir;
  KeychainFileStore keychain;
};

TEST_F(KeychainFileStoreTest, OneItemPerServiceAndAccount) {
  EXPECT_EQ(keychain.remove("service", "a"), KeychainStatus::itemNotFound);
  EXPECT_EQ(found("a"), "<none>");
  // Nine bytes including a NUL and 0xFF. The explicit length keeps the NUL that a C string would
  // end at.
  const std::string binary("\0\xFF secret", 9);
  EXPECT_EQ(keychain.store("service", "a", "first"), KeychainStatus::success);
  // This second store for service/a replaces "first". The item elsewhere/a is a separate one and
  // is untouched by the later removal.
  EXPECT_EQ(keychain.store("service", "a", binary), KeychainStatus::success);
  EXPECT_EQ(keychain.store("service", "b", "other"), KeychainStatus::success);
  EXPECT_EQ(keychain.store("elsewhere", "a", "apart"), KeychainStatus::success);
  EXPECT_EQ(found("a"), binary);
  EXPECT_EQ(keychain.remove("service", "a"), KeychainStatus::success);
  EXPECT_EQ(found("a"), "<none>");
  EXPECT_EQ(found("b"), "other");
}

TEST_F(KeychainFileStoreTest, FileIsForItsOwnerOnly) {
  // A file left by an earlier crash with looser permissions must not pass them on.
  std::ofstream(KeychainFileStore::file().string() + ".new") << "partial";
  ::chmod((KeychainFileStore::file().string() + ".new").c_str(), 0644);
  // The leftover 0644 ".new" file from the earlier crash must not pass its mode on to the file
  // written here.
  ASSERT_EQ(keychain.store("service", "a", "secret"), KeychainStatus::success);
  EXPECT_EQ(mode(KeychainFileStore::file()), 0600u);
  EXPECT_EQ(found("a"), "secret");
}

TEST_F(KeychainFileStoreTest, DamagedFileIsReportedAndNotOverwritten) {
  std::ofstream(KeychainFileStore::file()) << "{not json";
  // Both calls fail with a failed status and the damaged bytes stay as they were.
  EXPECT_EQ(keychain.store("service", "a", "secret"), KeychainStatus::failed);
  std::string secret;
  EXPECT_EQ(keychain.find("service", "a", secret), KeychainStatus::failed);
  EXPECT_EQ(contents(KeychainFileStore::file()), "{not json");
}

// A change makes a new file and renames it into place, never rewriting the old one, so a crash at
// any point leaves one whole file: a reader that opened the file before a change still reads
// every old byte.
TEST_F(KeychainFileStoreTest, AChangeReplacesTheFileInsteadOfRewritingIt) {
  ASSERT_EQ(keychain.store("service", "kept", "stays"), KeychainStatus::success);
  const std::string before = contents(KeychainFileStore::file());
  // This stream stays on the old file because the changes below rename a new file over it instead
  // of rewriting it.
  std::ifstream opened(KeychainFileStore::file(), std::ios::binary);
  ASSERT_TRUE(opened);
  ASSERT_EQ(keychain.store("service", "other", std::string(4096, 'x')), KeychainStatus::success);
  ASSERT_EQ(keychain.remove("service", "kept"), KeychainStatus::success);
  std::stringstream seen;
  seen << opened.rdbuf();
  EXPECT_EQ(seen.str(), before);
  EXPECT_NE(contents(KeychainFileStore::file()), before);
  // A successful change leaves no ".new" file behind.
  EXPECT_FALSE(std::filesystem::exists(KeychainFileStore::file().string() + ".new"));
}

TEST_F(KeychainFileStoreTest, AFolderItMakesIsForItsOwnerOnly) {
  // Neither folder exists yet, so the store must create both with mode 0700.
  sys::setDataDirectory(dir / "made" / "here");
  ASSERT_EQ(keychain.store("service", "a", "secret"), KeychainStatus::success);
  EXPECT_EQ(mode(dir / "made"), 0700u);
  EXPECT_EQ(mode(dir / "made" / "here"), 0700u);
}

// A writer killed at whatever point of its writes leaves the file whole: the other items stay.
TEST_F(KeychainFileStoreTest, CrashMidWriteKeepsTheOtherItems) {
  ASSERT_EQ(keychain.store("service", "kept", "stays"), KeychainStatus::success);
  // The child writes a byte to the pipe after its first store, so the kill comes only once a whole
  // "busy" item exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    // Each store writes 4096 bytes of a different letter, so the child is almost surely mid-write
    // when killed. `_exit` skips exit handlers inherited from the test process.
    for (int i = 0; i < 1'000'000; ++i) {
      keychain.store("service", "busy", std::string(4096, static_cast<char>('a' + i % 26)));
      if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::close(ready[0]);
  // The child must have been killed, not have finished its loop.
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(found("kept"), "stays");
  // Whichever store finished last, "busy" holds one whole 4096-byte value.
  EXPECT_EQ(found("busy").size(), 4096u);
  EXPECT_EQ(mode(KeychainFileStore::file()), 0600u);
  // After the crash the file still takes new items and still keeps the old ones.
  EXPECT_EQ(keychain.store("service", "after", "fine"), KeychainStatus::success);
  EXPECT_EQ(found("kept"), "stays");
}

}  // namespace
}  // namespace ltv::test
