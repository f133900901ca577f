/*
 * Round-trips bytes through the standard alphabet with '=' padding, including UTF-8 text, checks
 * that long output has no line breaks, and expects malformed text to decode to nullopt.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Base64.hpp"

namespace {

TEST(Base64, StandardAlphabetWithPaddingAndNoLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"\xff\xfe", "//4="},  // the two last letters of the standard alphabet
      {"https://média.example@Zoë", "aHR0cHM6Ly9tw6lkaWEuZXhhbXBsZUBab8Or"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(ltv::base64Encode(bytes), text) << bytes;
    EXPECT_EQ(ltv::base64Decode(text), bytes) << text;
  }
  // 100 bytes encode to 136 characters, long enough for any line wrapping to show.
  EXPECT_EQ(ltv::base64Encode(std::string(100, 'a')).find('\n'), std::string::npos);
}

TEST(Base64, TextsThatAreNotBase64DecodeToNothing) {
  for (const char* text : {"Zg=", "Zm9v!===", "Z===", "Zm 9"}) EXPECT_EQ(ltv::base64Decode(text), std::nullopt) << text;
}

}  // namespace
