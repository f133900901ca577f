#include <gtest/gtest.h>

#include "App/Shared/util/Logging.hpp"
#include "platform/system/ApplicationServices.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/LogCapture.hpp"

namespace {

// The subsystem is worked out once per process, so this runs in a program of its own.
TEST(Subsystem, ABundleWithoutIdentifierLogsUnderLTV) {
  ltv::sys::setBundleIdentifier(std::nullopt);
  ltv::test::AppEnvironment env;
  ltv::test::LogCapture log;
  logInfo("hello", "x.cpp");
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records().back().subsystem, "LTV");
}

}  // namespace
