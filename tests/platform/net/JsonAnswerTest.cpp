#include "platform/net/JsonAnswer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/platform/net/ResultCollector.hpp"
#include "tests/support/FakeMediaServer.hpp"

namespace ltv::net {
namespace {

using test::FakeAnswer;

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
      // Well-formed text whose number has no double: the parser throws other than a parse error.
      {"a number out of range", answered(200, R"({"count": 1, "n": 1e999})"), std::nullopt, "cannot be read"},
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

// A large answer is decoded off the completion queue: a completion of another request on that
// queue runs while the large one is still being decoded. A small one is decoded on the queue.
TEST(JsonAnswerTest, OnlyALargeAnswerIsDecodedOffTheCompletionQueue) {
  test::FakeMediaServer server;
  server.answer("GET", "/large", FakeAnswer::json({{"count", 1}, {"padding", std::string(kDecodedInPlaceBelow, 'x')}}));
  server.answer("GET", "/small", FakeAnswer::json({{"count", 2}}));
  HttpClient client;
  dispatch::SerialQueue completions("JsonAnswerTest.completions");
  std::promise<void> otherCompleted;
  auto otherRan = otherCompleted.get_future().share();
  test::ResultCollector<std::string> order;
  auto where = [&] { return std::string(completions.isCurrent() ? "on" : "off") + " the queue"; };
  HttpRequest large;
  large.url = server.address() + "/large";
  sendDecoding<int>(
      client, large, completions,
      [&](const Json& json) {
        // Held until the other completion has run on the queue (or the patience runs out).
        order.add("decoding large " + where());
        otherRan.wait_for(test::patience);
        return decodeCount(json);
      },
      [&](Decoded<int> decoded) { order.add("large " + std::to_string(decoded.value.value_or(-1))); });
  ASSERT_EQ(order.waitFor(1).size(), 1u);
  HttpRequest small;
  small.url = server.address() + "/small";
  client.send(small, completions, [&](HttpResult) {
    order.add("small");
    otherCompleted.set_value();
  });
  ASSERT_EQ(order.waitFor(3), (std::vector<std::string>{"decoding large off the queue", "small", "large 1"}));
  sendDecoding<int>(
      client, small, completions,
      [&](const Json& json) {
        order.add("decoding small " + where());
        return decodeCount(json);
      },
      [&](Decoded<int> decoded) { order.add("small " + std::to_string(decoded.value.value_or(-1))); });
  auto all = order.waitFor(5);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
            (std::vector<std::string>{"decoding small on the queue", "small 2"}));
}

}  // namespace
}  // namespace ltv::net
