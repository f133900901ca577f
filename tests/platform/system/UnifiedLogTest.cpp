#include <gtest/gtest.h>

#include <string>

#include "platform/system/UnifiedLog.hpp"

namespace ltv::sys {
namespace {

// Without a journal, text from the web application reaches a terminal: it must stay one line
// and carry no terminal command.
TEST(UnifiedLogTest, StandardErrorLineEscapesControlCharacters) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"[web] hello", "default app: [web] hello\n"},
      {"[web] a\nerror app: [Auth.cpp] forged", "default app: [web] a\\nerror app: [Auth.cpp] forged\n"},
      {"cr\r tab\t bell\a nul" + std::string(1, '\0') + "!", "default app: cr\\r tab\\t bell\\x07 nul\\x00!\n"},
      {"\x1b[2J\x1b]0;title\x07 del\x7f", "default app: \\x1b[2J\\x1b]0;title\\x07 del\\x7f\n"},
      {"csi \xc2\x9b"
       "31m nel \xc2\x85",
       "default app: csi \\u009b31m nel \\u0085\n"},
      {"caf\xc3\xa9 \xc2\xa0 \\n stays", "default app: caf\xc3\xa9 \xc2\xa0 \\n stays\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(standardErrorLine({"app", "web", LogLevel::Default, c.text, false}), c.line);
  }
  EXPECT_EQ(standardErrorLine({"app", "web", LogLevel::Error, "x\ny", false}), "error app: x\\ny\n");
}

}  // namespace
}  // namespace ltv::sys
