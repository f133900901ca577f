/*
 * Checks the bridge's message protocol. Every incoming text gets exactly one reply: resolved with
 * optional data, rejected with a message and optional code, or a bare error for a malformed
 * message, which carries its id once the id could be read. It also checks the 256-level nesting
 * bound, that an unanswered call holds up nothing, and plug-in registration. exchange() connects a
 * fresh client per message, so each reply list holds only that message's answer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/shell/Bridge.hpp"
#include "tests/platform/shell/TestPlugin.hpp"
#include "tests/support/FakeClient.hpp"

namespace ltv::shell {
namespace {

class BridgeProtocolTest : public testing::Test {
 protected:
  BridgeProtocolTest() { bridge.registerPluginInstance(std::make_unique<test::TestPlugin>()); }

  // The one message the client got for `message`, once the bridge has run every queued call.
  std::vector<std::string> exchange(const std::string& message) {
    auto client = std::make_shared<ltv::test::FakeClient>();
    bridge.connect(client);
    bridge.receive(client, message);
    bridge.drain();
    return client->messages();
  }

  Bridge bridge;
};

TEST_F(BridgeProtocolTest, AnswersEachMessageExactlyOnce) {
  struct Case {
    const char* message;
    const char* reply;
  };
  // Echo without options answers with empty data. "twice" still gives one reply, and a thrown
  // exception becomes a rejection carrying its text. A missing or non-text id gives an error
  // without an id, while later field errors append the id.
  const Case cases[] = {
      {R"({"id":"1","plugin":"Test","method":"echo","options":{"a":1}})",
       R"({"id":"1","resolved":true,"data":{"a":1}})"},
      {R"({"id":"2","plugin":"Test","method":"echo"})", R"({"id":"2","resolved":true,"data":{}})"},
      {R"({"id":"3","plugin":"Test","method":"plain","options":{}})", R"({"id":"3","resolved":true})"},
      {R"({"id":"4","plugin":"Test","method":"fail","options":{"message":"hi"}})",
       R"({"id":"4","resolved":false,"error":{"message":"Failed to log hi","code":"101"}})"},
      {R"({"id":"5","plugin":"Test","method":"failWithoutCode"})",
       R"({"id":"5","resolved":false,"error":{"message":"nope"}})"},
      {R"({"id":"6","plugin":"Test","method":"unavailable"})",
       R"({"id":"6","resolved":false,"error":{"message":"not available","code":"UNAVAILABLE"}})"},
      {R"({"id":"7","plugin":"Nope","method":"info"})",
       R"({"id":"7","resolved":false,"error":{"message":"plugin Nope is not implemented",)"
       R"("code":"UNIMPLEMENTED"}})"},
      {R"({"id":"8","plugin":"Test","method":"nope"})",
       R"({"id":"8","resolved":false,"error":{"message":"Test.nope() is not implemented",)"
       R"("code":"UNIMPLEMENTED"}})"},
      {R"({"id":"9","plugin":"Test","method":"twice"})", R"({"id":"9","resolved":true})"},
      {R"({"id":"10","plugin":"Test","method":"throws"})",
       R"({"id":"10","resolved":false,"error":{"message":"boom"}})"},
      {R"({"id":"11","plugin":"Test","method":"addListener"})",
       R"({"id":"11","resolved":false,"error":{"message":"eventName is missing or not text"}})"},
      {R"([1,2])", R"({"error":"message is not a JSON object"})"},
      {R"({"id":)", R"({"error":"message is not valid JSON"})"},
      {R"({"plugin":"Test","method":"plain"})", R"({"error":"missing id"})"},
      {R"({"id":12,"plugin":"Test","method":"plain"})", R"({"error":"id is not text"})"},
      {R"({"id":"13","method":"plain"})", R"({"error":"plugin is missing or not text","id":"13"})"},
      {R"({"id":"14","plugin":"Test","method":5})", R"({"error":"method is missing or not text","id":"14"})"},
      {R"({"id":"15","plugin":"Test","method":"echo","options":[1]})",
       R"({"error":"options is not an object","id":"15"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Comparing against a one-element vector proves that no second reply was sent.
    EXPECT_EQ(exchange(c.message), std::vector<std::string>{c.reply});
  }
}

TEST_F(BridgeProtocolTest, MessagesNestedTooDeeplyAreRefusedWithTheirId) {
  const std::string refused = R"({"error":"message nests deeper than 256 levels","id":"1"})";
  // 257 is one level past the bound. 1,000 and 100,000 are far past it, and each still gets the
  // same single refusal with id "1".
  for (std::size_t levels : {257, 1'000, 100'000}) {
    SCOPED_TRACE(levels);
    EXPECT_EQ(exchange(test::nestedEchoCall("1", levels)), std::vector<std::string>{refused});
  }
  // The deep nesting here sits inside options, and the refusal still carries id "2".
  const std::string deepArray = R"({"id":"2","plugin":"Test","method":"echo","options":{"a":)" +
                                std::string(100'000, '[') + std::string(100'000, ']') + "}}";
  EXPECT_EQ(exchange(deepArray),
            std::vector<std::string>{R"({"error":"message nests deeper than 256 levels","id":"2"})"});
  // A bare array at the top level gets the not-an-object reply without an id, because there is no
  // object to read one from.
  EXPECT_EQ(exchange(std::string(100'000, '[') + std::string(100'000, ']')),
            std::vector<std::string>{R"({"error":"message is not a JSON object"})"});

  // At the bound a call still goes through, its options whole.
  auto answer = exchange(test::nestedEchoCall("3", 256));
  ASSERT_EQ(answer.size(), 1u);
  Json data = Json::parse(answer[0])["data"];
  // Counting starts at 2, for the call object and its options. Each nested "a" adds one, so 254
  // nested levels give 256 and show that nothing was cut off.
  std::size_t depth = 2;  // the call and its options
  for (const Json* level = &data; level->contains("a"); level = &(*level)["a"]) ++depth;
  EXPECT_EQ(depth, 256u);
}

// "ignore" never answers, yet the next call from the same client is still answered, and call 1
// gets no reply.
TEST_F(BridgeProtocolTest, CallThatIsNeverAnsweredBlocksNothing) {
  auto client = std::make_shared<ltv::test::FakeClient>();
  bridge.receive(client, R"({"id":"1","plugin":"Test","method":"ignore"})");
  bridge.receive(client, R"({"id":"2","plugin":"Test","method":"plain"})");
  bridge.drain();
  EXPECT_EQ(client->messages(), std::vector<std::string>{R"({"id":"2","resolved":true})"});
}

// At load time, records whether the bridge can already find this plug-in by its name.
class LoadRecorder : public test::TestPlugin {
 public:
  explicit LoadRecorder(std::vector<std::string>& loads) : TestPlugin("Recorder"), loads_(loads) {}
  void load() override {
    loads_.push_back(bridge() != nullptr && bridge()->plugin("Recorder") == this ? "registered" : "early");
  }

 private:
  std::vector<std::string>& loads_;
};

TEST(BridgeRegistrationTest, LoadRunsOnceRegisteredAndJsNamesStayUnique) {
  Bridge bridge;
  std::vector<std::string> loads;
  bridge.registerPluginInstance(std::make_unique<LoadRecorder>(loads));
  bridge.registerPluginInstance(std::make_unique<test::TestPlugin>("Other"));
  // A single "registered" entry shows that load ran once, after the plug-in could be found.
  EXPECT_EQ(loads, std::vector<std::string>{"registered"});
  // A second plug-in named "Other" throws and is not added, so the count stays at 2.
  EXPECT_THROW(bridge.registerPluginInstance(std::make_unique<test::TestPlugin>("Other")), std::invalid_argument);
  ASSERT_EQ(bridge.plugins().size(), 2u);
  // plugins() keeps registration order.
  EXPECT_EQ(bridge.plugins()[0]->jsName(), "Recorder");
  EXPECT_EQ(bridge.plugins()[1]->jsName(), "Other");
  EXPECT_EQ(bridge.plugin("Missing"), nullptr);
}

}  // namespace
}  // namespace ltv::shell
