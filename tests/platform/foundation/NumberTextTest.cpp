/*
 * Checks that doubles and floats print as the shortest text that reads back to the same value,
 * with at least one digit after the point.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/foundation/NumberText.hpp"

namespace {

TEST(NumberText, ShortestFormWithADigitAfterThePoint) {
  EXPECT_EQ(ltv::formatDouble(150.0), "150.0");
  EXPECT_EQ(ltv::formatDouble(1.5), "1.5");
  EXPECT_EQ(ltv::formatDouble(0.1), "0.1");
  EXPECT_EQ(ltv::formatDouble(-2.0), "-2.0");
  EXPECT_EQ(ltv::formatFloat(1.0f), "1.0");
  EXPECT_EQ(ltv::formatFloat(0.75f), "0.75");
  EXPECT_EQ(ltv::formatFloat(1.1f), "1.1");  // not the double nearest to the float
}

}  // namespace
