/*
 * Checks that the platform version starts at 16.0 and that isPlatformVersionAtLeast compares
 * dotted versions number by number, so 14.10 is above 14.5 and 16 is below 16.0.1.
 */
#include <gtest/gtest.h>

#include "platform/system/PlatformVersion.hpp"

namespace ltv::sys {
namespace {

TEST(PlatformVersion, DefaultsToSixteen) { EXPECT_EQ(platformVersion(), "16.0"); }

TEST(PlatformVersion, ComparedNumberByNumber) {
  struct Case {
    const char* version;
    const char* required;
    bool atLeast;
  };
  const Case cases[] = {
      {"16.0", "16", true},    {"15.7.9", "16", false}, {"16.1", "14.5", true},  {"14.4", "14.5", false},
      {"14.10", "14.5", true}, {"17", "16.0", true},    {"16", "16.0.1", false},
  };
  for (const auto& c : cases) {
    setPlatformVersion(c.version);
    EXPECT_EQ(isPlatformVersionAtLeast(c.required), c.atLeast) << c.version << " >= " << c.required;
  }
  // Puts back 16.0 so DefaultsToSixteen still passes when it runs after this test.
  setPlatformVersion("16.0");
}

}  // namespace
}  // namespace ltv::sys
