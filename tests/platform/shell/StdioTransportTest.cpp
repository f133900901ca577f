/*
 * Runs StdioTransport on plain files in a temporary folder. run() writes the input file, opens
 * descriptors for input and output, starts the transport and waits until it reports the end of
 * input. It then drains the bridge, destroys the transport and returns the lines written to the
 * output. Tests cover line endings, invalid JSON, events, long lines, the nesting limit, the
 * per-line byte limit and a large burst of calls; a last test uses a pipe to check that stop()
 * ends a reader that is still waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/transports/StdioTransport.hpp"
#include "tests/platform/shell/TestPlugin.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::shell {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Input and output as plain files: the input ends where the file ends.
class StdioTransportTest : public testing::Test {
 protected:
  // Registering a TestPlugin gives calls to plug-in "Test" methods to answer.
  StdioTransportTest() { bridge.registerPluginInstance(std::make_unique<test::TestPlugin>()); }

  std::vector<std::string> run(const std::string& input,
                               std::size_t maxLineBytes = StdioTransport::defaultMaxLineBytes) {
    { std::ofstream(dir / "in") << input; }
    int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::promise<void> ended;
    {
      // The transport lives in an inner scope, so it is destroyed before the two descriptors are
      // closed.
      StdioTransport transport(bridge, in, out, maxLineBytes);
      transport.start([&] { ended.set_value(); });
      // A timeout fails the test but run() still goes on and returns what was written.
      EXPECT_EQ(ended.get_future().wait_for(ltv::test::patience), std::future_status::ready);
      bridge.drain();
    }
    ::close(in);
    ::close(out);
    std::ifstream written(dir / "out");
    std::vector<std::string> lines;
    // getline splits on '\n', so each answer must fit on one line; a final newline adds no empty
    // entry.
    for (std::string line; std::getline(written, line);) lines.push_back(line);
    return lines;
  }

  ltv::test::TempDir dir;
  Bridge bridge;
};

TEST_F(StdioTransportTest, AnswersEveryLineAndEndsWithTheInput) {
  // The input mixes "\r\n", an empty line and a last line with no newline. The three answers show
  // that the carriage return is stripped, the empty line gets no answer and the unterminated last
  // line is still served at end of input.
  auto lines = run(R"({"id":"1","plugin":"Test","method":"plain"})"
                   "\r\n\n"
                   "not json\r\n"
                   R"({"id":"2","plugin":"Test","method":"echo","options":{"a":"x\ny"}})");
  // Unordered: the answers are not required to come back in input order.
  EXPECT_THAT(lines, UnorderedElementsAre(R"({"id":"1","resolved":true})", R"({"error":"message is not valid JSON"})",
                                          R"({"id":"2","resolved":true,"data":{"a":"x\ny"}})"));
  // Once the input ends, the transport's client has left the bridge.
  EXPECT_EQ(bridge.clientCount(), 0u);
}

TEST_F(StdioTransportTest, EventsReachTheListeningPeer) {
  auto lines = run(R"({"id":"1","plugin":"Test","method":"addListener","options":{"eventName":"onLog"}})"
                   "\n"
                   R"({"id":"2","plugin":"Test","method":"emit","options":{"data":{"n":1}}})"
                   "\n");
  // Order matters here: TestPlugin's emit notifies its listeners before it resolves, so the event
  // line comes before the answer to call 2.
  EXPECT_THAT(lines, ElementsAre(R"({"id":"1","resolved":true})", R"({"event":"onLog","plugin":"Test","data":{"n":1}})",
                                 R"({"id":"2","resolved":true})"));
}

TEST_F(StdioTransportTest, LongLinesArriveWhole) {
  // With the call around it, the line is a little over 256 KiB and must come back whole as one
  // output line.
  const std::string text(256 * 1024, 'a');
  auto lines = run(R"({"id":"1","plugin":"Test","method":"echo","options":{"t":")" + text + "\"}}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"id":"1","resolved":true,"data":{"t":")" + text + "\"}}");
}

TEST_F(StdioTransportTest, DeeplyNestedCallIsRefusedAndTheNextIsServed) {
  // The refusal still carries id "1", and the following call is served normally.
  auto lines = run(test::nestedEchoCall("1", 100'000) + "\n" + R"({"id":"2","plugin":"Test","method":"plain"})");
  EXPECT_THAT(lines, UnorderedElementsAre(R"({"error":"message nests deeper than 256 levels","id":"1"})",
                                          R"({"id":"2","resolved":true})"));
}

TEST_F(StdioTransportTest, LinesOverTheLimitAreRefusedAndSkipped) {
  const std::size_t limit = 100 * 1024;
  const std::string call = R"({"id":"1","plugin":"Test","method":"echo","options":{"t":")";
  // Prefix plus filler plus the three closing characters `"}}` comes to exactly 102400 bytes, the
  // limit; the newline is not counted.
  const std::string fits = call + std::string(limit - call.size() - 3, 'a') + "\"}}";
  ASSERT_EQ(fits.size(), limit);
  // Longer than one read of the input, so the line is refused before it has all arrived.
  const std::string tooLong = call + std::string(limit, 'b') + "\"}}";
  // The last oversized line has no newline and ends at end of input, yet still gets a refusal:
  // five answers in all, three refusals plus the two calls.
  auto lines = run(
      tooLong + "\n" + fits + "\n" + tooLong + "\n" + R"({"id":"2","plugin":"Test","method":"plain"})" + "\n" + tooLong,
      limit);
  const std::string refused = R"({"error":"message is longer than 102400 bytes"})";
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines, UnorderedElementsAre(refused, refused, refused, R"({"id":"2","resolved":true})",
                                          R"({"id":"1","resolved":true,"data":{"t":")" +
                                              std::string(limit - call.size() - 3, 'a') + "\"}}"));
}

TEST_F(StdioTransportTest, AFloodOfCallsIsAnsweredInFull) {
  // Far more calls than may wait at once: reading pauses and resumes until all are in.
  const int calls = 5'000;
  // One line per call, with ids 0 to 4999.
  std::string input;
  for (int i = 0; i < calls; ++i)
    input += R"({"id":")" + std::to_string(i) +
             R"(","plugin":"Test","method":"plain"})"
             "\n";
  auto lines = run(input);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(calls));
  // Checked by index, so here the answers must also come out in input order.
  for (int i = 0; i < calls; ++i) EXPECT_EQ(lines[i], R"({"id":")" + std::to_string(i) + R"(","resolved":true})");
}

TEST(StdioTransportStopTest, StopEndsAWaitingReaderWithoutCallingOnEnd) {
  int input[2];
  int output[2];
  // Nothing is ever written to input[1], so the transport's reader is left waiting on an open,
  // empty pipe.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  Bridge bridge;
  bool ended = false;
  {
    StdioTransport transport(bridge, input[0], output[1]);
    transport.start([&] { ended = true; });
    // stop() ends the waiting read; ended stays false because onEnd is not called.
    transport.stop();
  }
  EXPECT_FALSE(ended);
  EXPECT_EQ(bridge.clientCount(), 0u);
  // The test closes all four ends after the transport has been destroyed.
  for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
}

}  // namespace
}  // namespace ltv::shell
