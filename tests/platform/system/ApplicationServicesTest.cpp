/*
 * Checks the system helpers that give a vendor identifier and the machine model. The identifier
 * must be an uppercase UUID that is the same on every call and changes with the bundle identifier.
 * It must not show the machine id, and it must be absent when the machine id file is missing or
 * unreadable.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <regex>

#include "platform/system/ApplicationServices.hpp"
#include "tests/support/DeviceValues.hpp"

namespace ltv::test {
namespace {

TEST(VendorIdentifier, IsAStableUuidOfTheApplicationThatHidesTheMachineId) {
  DeviceValues device;
  const auto saved = sys::bundleIdentifier();
  const auto id = sys::vendorIdentifier();
  ASSERT_TRUE(id);
  // The pattern fixes the version digit at 4 and the variant digit at 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << *id;
  EXPECT_EQ(sys::vendorIdentifier(), id);
  std::string digits = *id;
  std::erase(digits, '-');
  // Dashes are removed and letters lowered so the digits can be searched for the machine id's
  // first eight characters, which must not appear.
  for (auto& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(digits.find(std::string(DeviceValues::kMachineId).substr(0, 8)), std::string::npos);

  // The id a device reported before stays its id: an HMAC-SHA256 keyed by the machine id.
  sys::setBundleIdentifier("com.example.app");
  EXPECT_EQ(sys::vendorIdentifier(), "B27D1376-11D9-4167-ADDA-1EDC50745803");
  sys::setBundleIdentifier("org.example.other");
  EXPECT_NE(sys::vendorIdentifier(), id);
  // Restoring the saved bundle identifier brings back the first id, so switching bundles leaves
  // nothing behind.
  sys::setBundleIdentifier(saved);
  EXPECT_EQ(sys::vendorIdentifier(), id);
}

TEST(VendorIdentifier, NoneWithoutAReadableMachineId) {
  DeviceValues device;
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  };
  // The cases are no file, an empty file, 32 non-hex characters, and 16 hex characters that are
  // too short. Each written file ends with a newline.
  for (const Case& c : {Case{"NoFile", std::nullopt}, Case{"Empty", ""}, Case{"NotHex", std::string(32, 'z')},
                        Case{"TooShort", "0123456789abcdef"}}) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    if (c.content) std::ofstream(path) << *c.content << "\n";
    sys::setMachineIdFile(path);
    EXPECT_FALSE(sys::vendorIdentifier());
  }
}

TEST(MachineModel, IsUnamesMachineField) {
  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  EXPECT_EQ(sys::machineModel(), std::string(name.machine));
}

}  // namespace
}  // namespace ltv::test
