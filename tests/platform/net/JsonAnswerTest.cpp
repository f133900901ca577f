#include "platform/net/JsonAnswer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ltv::net {
namespace {

HttpResult answered(long status, std::string body) { return {HttpResponse{status, {}, std::move(body)}, std::nullopt}; }

int decodeCount(const Json& json) {
  if (!json.contains("count")) throw std::runtime_error("count is missing");
  return json.at("count").get<int>();
}

TEST(JsonAnswerTest, DecodesWhateverTheStatusAndExplainsEachFailure) {
  struct Case {
    const char* name;
    HttpResult result;
    std::optional<int> value;
    const char* failureMentions;
  };
  const Case cases[] = {
      {"decodes at 200", answered(200, R"({"count": 3})"), 3, ""},
      {"decodes at 404 too", answered(404, R"({"count": 4})"), 4, ""},
      {"empty body", answered(200, ""), std::nullopt, "empty body"},
      {"not JSON", answered(200, "token=secret-value"), std::nullopt, "not JSON"},
      {"the decoder refuses", answered(200, R"({"other": 1})"), std::nullopt, "count is missing"},
      {"no answer", {std::nullopt, TransportError{7, "Couldn't connect to server"}}, std::nullopt, "connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeAnswer<int>(c.result, decodeCount);
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(decoded.response.has_value(), c.result.response.has_value());
    EXPECT_NE(decoded.failure.find(c.failureMentions), std::string::npos) << decoded.failure;
    // A body that is not JSON is never quoted: it may hold a token.
    EXPECT_EQ(decoded.failure.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace ltv::net
