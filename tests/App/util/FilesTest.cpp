/*
 * Tests the download-folder and file helpers. It checks which relative paths itemDownloadFolder
 * accepts below the documents folder, and that what it returns exists and carries the backup
 * exclusion mark. It also checks how documentsDirectory follows the data directory, how file URLs
 * are encoded, and how file sizes are looked up. Path cases form a parameter table, each named for
 * the rule it checks. Refused paths must return nothing and log the folder failure line.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>

#include "App/Shared/util/Files.hpp"
#include "platform/system/FileLocations.hpp"
#include "tests/App/util/OutputWatch.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"

namespace ltv::test {
namespace {

namespace fs = std::filesystem;

// Reads the attribute into a 16-byte buffer but asks for at most 15 bytes. A missing attribute or
// any error gives an empty string, which is how an unmarked path reads.
std::string backupMark(const fs::path& path) {
  char value[16] = {};
  ssize_t n = ::getxattr(path.c_str(), "user.xdg.robots.backup", value, sizeof value - 1);
  return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

// Some temporary file systems take no user extended attributes; there no mark can be expected.
bool takesUserAttributes(const fs::path& path) {
  // Sets and then removes a throwaway attribute to learn whether this file system takes user
  // attributes at all.
  const char probe[] = "probe";
  if (::setxattr(path.c_str(), "user.ltv.probe", probe, sizeof probe, 0) != 0) return false;
  ::removexattr(path.c_str(), "user.ltv.probe");
  return true;
}

// Expects the mark "false" only where attributes can be set; elsewhere it checks nothing.
void expectExcludedFromBackup(const fs::path& path) {
  if (takesUserAttributes(path)) EXPECT_EQ(backupMark(path), "false") << path;
}

bool loggedFolderFailure(const LogCapture& log) {
  for (const auto& r : log.records())
    if (r.text.starts_with("[Files.cpp] Failed to CREATE LI DIRECTORY ")) return true;
  return false;
}

struct PathCase {
  const char* name;
  const char* relativePath;
  const char* expected;  // below the documents folder; nullptr: refused
};

class ItemDownloadFolderPaths : public testing::TestWithParam<PathCase> {
 protected:
  AppEnvironment env;
  LogCapture log;
};

// An accepted path must normalize to the expected place under documents, exist as a directory, be
// marked, and log no failure. Empty, absolute, "." and ".." are refused, as is any path that steps
// out, even one that comes back in as ../Documents/a.
TEST_P(ItemDownloadFolderPaths, AcceptOnlyWhatStaysInsideTheDocumentsFolder) {
  const auto& c = GetParam();
  auto folder = itemDownloadFolder(c.relativePath);
  if (!c.expected) {
    EXPECT_FALSE(folder);
    EXPECT_TRUE(loggedFolderFailure(log));
    return;
  }
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->lexically_normal(), (env.documents() / c.expected).lexically_normal());
  EXPECT_TRUE(fs::is_directory(*folder));
  expectExcludedFromBackup(*folder);
  EXPECT_FALSE(loggedFolderFailure(log));
}

INSTANTIATE_TEST_SUITE_P(Table, ItemDownloadFolderPaths,
                         testing::Values(PathCase{"Plain", "a", "a"}, PathCase{"Nested", "a/b", "a/b"},
                                         PathCase{"CurrentFolderStep", "a/./b", "a/b"},
                                         PathCase{"ServerFileName", "li_1/Chapter 01 #1.mp3", "li_1/Chapter 01 #1.mp3"},
                                         PathCase{"Empty", "", nullptr}, PathCase{"Absolute", "/etc", nullptr},
                                         PathCase{"Parent", "..", nullptr},
                                         PathCase{"BackOutOfTheFolder", "a/../..", nullptr},
                                         PathCase{"UpAndBackIn", "../Documents/a", nullptr},
                                         PathCase{"OnlyTheFolderItself", ".", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

class FilesTest : public testing::Test {
 protected:
  AppEnvironment env;
};

// A folder that already exists without the mark gets it when asked for again.
TEST_F(FilesTest, ExistingFolderIsMarkedAgain) {
  fs::create_directories(env.documents() / "item");
  ASSERT_EQ(backupMark(env.documents() / "item"), "");
  auto folder = itemDownloadFolder("item");
  ASSERT_TRUE(folder);
  expectExcludedFromBackup(*folder);
}

// A path naming an existing file is returned as is, stays a regular file, and is marked too.
TEST_F(FilesTest, ExistingFileIsMarkedAndLeftAFile) {
  fs::create_directories(env.documents() / "item");
  std::ofstream(env.documents() / "item" / "cover.jpg") << "jpeg";
  auto url = itemDownloadFolder("item/cover.jpg");
  ASSERT_TRUE(url);
  EXPECT_TRUE(fs::is_regular_file(*url));
  expectExcludedFromBackup(*url);
}

// A link inside documents that points outside is refused and nothing is created through it, so the
// check follows links and does not go by the path text alone.
TEST_F(FilesTest, SymbolicLinkOutOfTheDocumentsFolderIsRefused) {
  TempDir outside;
  fs::create_directories(env.documents());
  fs::create_directory_symlink(outside.path(), env.documents() / "link");
  LogCapture log;
  EXPECT_FALSE(itemDownloadFolder("link/new"));
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(loggedFolderFailure(log));
}

// documentsDirectory is derived at each call as Documents under whatever setDataDirectory set
// last.
TEST_F(FilesTest, DocumentsDirectoryFollowsTheDataFolder) {
  EXPECT_EQ(documentsDirectory(), env.documents());
  TempDir other;
  sys::setDataDirectory(other.path());
  EXPECT_EQ(documentsDirectory(), other / "Documents");
  // Restores the environment's own data folder for the rest of the test.
  sys::setDataDirectory(env.dataDirectory());
}

// Space, #, ?, % and every non-ASCII byte become %XX, while unreserved and sub-delimiter
// characters pass through. An existing directory also gets a trailing slash.
TEST_F(FilesTest, FileUrlTextEncodesAndEndsFoldersWithASlash) {
  EXPECT_EQ(fileUrlText("/data/a b/Ch#1?.mp3"), "file:///data/a%20b/Ch%231%3F.mp3");
  EXPECT_EQ(fileUrlText("/data/caf\xC3\xA9%.m4b"), "file:///data/caf%C3%A9%25.m4b");
  EXPECT_EQ(fileUrlText("/data/keep-._~!$&'()*+,;=:@"), "file:///data/keep-._~!$&'()*+,;=:@");
  fs::create_directories(env.documents() / "item");
  EXPECT_EQ(fileUrlText(env.documents() / "item"), "file://" + (env.documents() / "item").string() + "/");
}

// A missing file reads as size 0 and prints a line starting with "FileAttribute error: " instead
// of throwing.
TEST_F(FilesTest, FileSizeAndAttributes) {
  fs::create_directories(env.documents());
  std::ofstream(env.documents() / "five.bin") << "12345";
  EXPECT_EQ(fileSize(env.documents() / "five.bin"), 5);
  auto attributes = fileAttributes(env.documents());
  ASSERT_TRUE(attributes);
  EXPECT_TRUE(attributes->isDirectory);

  OutputWatch watch;
  EXPECT_EQ(fileSize(env.documents() / "missing.bin"), 0);
  EXPECT_TRUE(watch.console().starts_with("FileAttribute error: "));
}

}  // namespace
}  // namespace ltv::test
