// The program as the web application meets it: started with --stdio on a data folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/Json.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/StdioCalls.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using ltv::Json;
using ltv::test::ChildProcess;

class StdioSession : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{LTV_APP_PROGRAM, "--stdio", "--data-dir", dir.path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv);
  }

  // Sends a call and reads until its answer, keeping the events seen on the way.
  Json call(ChildProcess& app, const std::string& id, const std::string& method, Json options = nullptr,
            const std::string& plugin = "LtvLogger") {
    return ltv::test::callOverStdio(app, id, plugin, method, options, events);
  }

  Json answerTo(ChildProcess& app, const std::string& id) { return ltv::test::answerOverStdio(app, id, events); }

  // The next line the program writes, as JSON; its first comes after the start, which under a
  // sanitizer and a loaded machine takes seconds.
  Json nextMessage(ChildProcess& app) {
    auto line = app.readLine(ltv::test::patience);
    EXPECT_TRUE(line) << "the program wrote nothing";
    return line ? Json::parse(*line) : Json::object();
  }

  std::vector<std::string> messagesOf(const Json& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs["data"]["value"]) out.push_back(e["message"]);
    return out;
  }

  // The start's own line is stored beside the first calls, so it may come after their answers.
  void awaitTheActivationLine(ChildProcess& app) {
    int look = 0;
    EXPECT_TRUE(ltv::test::eventually(
        [&] {
          const auto messages = messagesOf(call(app, "look-" + std::to_string(++look), "getAllLogs"));
          return !messages.empty() && messages.back() == "Lyretomevault is now active";
        },
        {}, ltv::test::costlyLooks));
  }

  ltv::test::TempDir dir;
  std::vector<Json> events;
};

// What the program has mapped of a library, by the start of its file name.
bool maps(const ChildProcess& app, const std::string& library) {
  std::ifstream in("/proc/" + std::to_string(app.pid()) + "/maps");
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find("/" + library) != std::string::npos;
}

// The player's, the desktop's, the network's, the server client's, the keychain's and the image
// decoder's libraries come with their first use, not with the start.
TEST_F(StdioSession, AStartLoadsNoLibraryItsFirstCallDoesNotNeed) {
  auto app = start();
  EXPECT_EQ(call(*app, "1", "getDeviceData", nullptr, "LtvDatabase")["resolved"], true);
  std::vector<std::string> unused{"libgstreamer-1.0.so", "libgio-2.0.so",  "libpulse.so", "libcurl.so",
                                  "libcrypto.so",        "libsecret-1.so", "libstb.so",   "libltv_"};
  // Log lines for a journal take its library along.
  if (!std::filesystem::exists("/run/systemd/journal/socket")) unused.push_back("libsystemd.so");
  for (const auto& library : unused) EXPECT_FALSE(maps(*app, library)) << library;

  // The network monitor follows the network once the web application listens for its event.
  EXPECT_EQ(call(*app, "2", "addListener", {{"eventName", "onNetworkMeteredChanged"}}, "LtvAudioPlayer")["resolved"],
            true);
  EXPECT_TRUE(ltv::test::eventOverStdio(*app, "onNetworkMeteredChanged", events).is_object());
  EXPECT_TRUE(maps(*app, "libgio-2.0.so"));
  app->closeInput();
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(StdioSession, LogsAreServedListenedToClearedAndKeptAcrossRestarts) {
  {
    auto app = start();
    awaitTheActivationLine(*app);
    EXPECT_EQ(call(*app, "1", "addListener", {{"eventName", "onLog"}}), (Json{{"id", "1"}, {"resolved", true}}));
    EXPECT_EQ(call(*app, "2", "info", {{"tag", "web"}, {"message", "hello"}}), (Json{{"id", "2"}, {"resolved", true}}));

    Json logs = call(*app, "3", "getAllLogs");
    ASSERT_EQ(events.size(), 1u);
    const Json& data = events[0]["data"];
    EXPECT_EQ(events[0]["event"], "onLog");
    EXPECT_EQ(data["tag"], "web");
    EXPECT_EQ(data["level"], "info");
    EXPECT_TRUE(data["timestamp"].is_number_integer());
    auto messages = messagesOf(logs);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Lyretomevault is now active"), messages.end());
    EXPECT_EQ(messages.back(), "hello");

    EXPECT_TRUE(call(*app, "4", "clearLogs")["resolved"].get<bool>());
    EXPECT_EQ(call(*app, "5", "getAllLogs")["data"], (Json{{"value", Json::array()}}));
    call(*app, "6", "info", {{"message", "before restart"}});
    app->closeInput();
    EXPECT_EQ(app->wait(), 0);
  }
  auto app = start();
  awaitTheActivationLine(*app);
  auto messages = messagesOf(call(*app, "1", "getAllLogs"));
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "before restart");
  EXPECT_EQ(messages[1], "Lyretomevault is terminating");
  EXPECT_EQ(messages.back(), "Lyretomevault is now active");
}

TEST_F(StdioSession, CallsSentJustBeforeTheEndOfInputAreStillServed) {
  auto app = start();
  app->writeLine(R"({"id":"1","plugin":"LtvLogger","method":"addListener","options":{"eventName":"onLog"}})");
  app->writeLine(R"({"id":"2","plugin":"LtvLogger","method":"info","options":{"message":"last words"}})");
  app->writeLine(R"({"id":"3","plugin":"LtvLogger","method":"getAllLogs"})");
  app->closeInput();
  Json logs = answerTo(*app, "3");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["message"], "last words");
  auto messages = messagesOf(logs);
  // The calls are served before the end of input terminates the application; the start's own
  // line may be stored before or after them.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "last words"), messages.end());
  EXPECT_EQ(std::find(messages.begin(), messages.end(), "Lyretomevault is terminating"), messages.end());
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(StdioSession, BadMessagesAreAnsweredAndTheProgramGoesOn) {
  auto app = start();
  app->writeLine("this is not json");
  Json bad = nextMessage(*app);
  EXPECT_TRUE(bad["error"].is_string());
  EXPECT_FALSE(bad.contains("id"));

  app->writeLine(R"({"id":"9","plugin":"LtvLogger"})");
  Json noMethod = nextMessage(*app);
  EXPECT_EQ(noMethod["id"], "9");
  EXPECT_TRUE(noMethod["error"].is_string());

  EXPECT_EQ(call(*app, "1", "nope")["error"]["code"], "UNIMPLEMENTED");
  EXPECT_EQ(call(*app, "2", "info", nullptr, "NoSuchPlugin")["error"]["code"], "UNIMPLEMENTED");
  EXPECT_TRUE(call(*app, "3", "info", {{"message", "still here"}})["resolved"].get<bool>());
}

TEST_F(StdioSession, ASignalEndsTheProgramCleanly) {
  auto app = start();
  call(*app, "1", "getAllLogs");  // launched and serving
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
  auto again = start();
  auto messages = messagesOf(call(*again, "1", "getAllLogs"));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Lyretomevault is terminating"), messages.end());
}

TEST_F(StdioSession, AStoreThatCannotBeOpenedDoesNotStopTheProgram) {
  std::ofstream(dir / "default.store") << std::string(8192, 'x');
  auto app = start();
  EXPECT_EQ(call(*app, "1", "info", {{"message", "m"}})["error"]["code"], "101");
  EXPECT_EQ(call(*app, "2", "getAllLogs")["data"], (Json{{"value", Json::array()}}));
  app->closeInput();
  EXPECT_EQ(app->wait(), 0);
  std::string err = app->standardError();
  EXPECT_NE(err.find("[AppDelegate.cpp] Lyretomevault is now active"), std::string::npos);
}

TEST_F(StdioSession, TheLaunchTokenIsOnlyInTheBridgeUrl) {
  auto app = start({"--listen", "127.0.0.1:0"});
  call(*app, "1", "info", {{"message", "hello"}});
  app->closeInput();
  EXPECT_EQ(app->wait(), 0);
  std::string err = app->standardError();
  auto at = err.find("token=");
  ASSERT_NE(at, std::string::npos) << err;
  std::string token = err.substr(at + 6, err.find_first_of("&\n", at) - at - 6);
  ASSERT_GE(token.size(), 32u);
  std::size_t lines = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.find(token) != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1u);
}

}  // namespace
