#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shell/transports/WebSocketTransport.hpp"
#include "tests/support/Patience.hpp"
#include "tests/platform/shell/TestPlugin.hpp"
#include "tests/platform/shell/WebClient.hpp"

namespace ltv::shell {
namespace {

// What the server told the application, kept for the test thread.
class ServerReports {
 public:
  void clientsChanged(bool hasClients) {
    std::lock_guard lock(mutex_);
    presence_.push_back(hasClients);
    changed_.notify_all();
  }
  void diagnostic(const std::string& line) {
    std::lock_guard lock(mutex_);
    diagnostics_.push_back(line);
  }
  std::vector<bool> waitForPresence(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, ltv::test::patience, [&] { return presence_.size() >= count; });
    return presence_;
  }
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mutex_);
    return diagnostics_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> presence_;
  std::vector<std::string> diagnostics_;
};

class WebSocketTransportTest : public testing::Test {
 protected:
  WebSocketTransportTest() {
    bridge.registerPluginInstance(std::make_unique<test::TestPlugin>());
    transport = std::make_unique<WebSocketTransport>(
        bridge, WebSocketTransport::Options{
                    .listen = "127.0.0.1:0",
                    .webRoot = std::nullopt,
                    .onClientsChanged = [this](bool hasClients) { reports.clientsChanged(hasClients); },
                    .onDiagnostic = [this](const std::string& line) { reports.diagnostic(line); }});
  }

  std::string bridgeTarget() const { return "/bridge?token=" + transport->token(); }

  Bridge bridge;
  ServerReports reports;
  std::unique_ptr<WebSocketTransport> transport;
};

TEST_F(WebSocketTransportTest, UpgradeWithoutTheRightTokenIsRefused) {
  const std::string token = transport->token();
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/bridge", 403},
      {"/bridge?token=", 403},
      {"/bridge?token=" + std::string(token.size(), '0'), 403},
      {"/bridge?token=" + token.substr(0, token.size() - 1), 403},
      {"/bridge?token=" + token + "0", 403},
      {"/bridge?other=" + token, 403},
      {"/elsewhere?token=" + token, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    test::WebClient client(transport->port());
    EXPECT_EQ(client.openSocket(c.target), c.status);
  }
  EXPECT_EQ(bridge.clientCount(), 0u);
  for (const std::string& line : reports.diagnostics())
    EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(WebSocketTransportTest, OnlyTheServersOwnOriginMayUpgrade) {
  const std::string port = std::to_string(transport->port());
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, 101},  {"http://localhost:" + port, 101},
      {"http://127.0.0.1:1" + port, 403}, {"https://127.0.0.1:" + port, 403},
      {"http://evil.example", 403},       {"null", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    test::WebClient client(transport->port());
    EXPECT_EQ(client.openSocket(bridgeTarget(), c.origin), c.status);
  }
}

TEST_F(WebSocketTransportTest, CallsAreAnsweredAndEventsArrive) {
  test::WebClient client(transport->port());
  ASSERT_EQ(client.openSocket(bridgeTarget()), 101);
  EXPECT_EQ(reports.waitForPresence(1), std::vector<bool>{true});

  ASSERT_TRUE(client.sendText("[1]"));
  EXPECT_EQ(client.receiveText(), R"({"error":"message is not a JSON object"})");
  ASSERT_TRUE(client.sendText(
      R"({"id":"1","plugin":"Test","method":"addListener","options":{"eventName":"onLog"}})"));
  EXPECT_EQ(client.receiveText(), R"({"id":"1","resolved":true})");
  ASSERT_TRUE(client.sendText(R"({"id":"2","plugin":"Test","method":"emit","options":{"data":{"n":1}}})"));
  EXPECT_EQ(client.receiveText(), R"({"event":"onLog","plugin":"Test","data":{"n":1}})");
  EXPECT_EQ(client.receiveText(), R"({"id":"2","resolved":true})");
  EXPECT_EQ(bridge.clientCount(), 1u);

  client.closeSocket();
  EXPECT_EQ(reports.waitForPresence(2), (std::vector<bool>{true, false}));
  EXPECT_EQ(bridge.clientCount(), 0u);
}

TEST_F(WebSocketTransportTest, StopLetsConnectedClientsLeaveTheBridge) {
  test::WebClient client(transport->port());
  ASSERT_EQ(client.openSocket(bridgeTarget()), 101);
  EXPECT_EQ(reports.waitForPresence(1), std::vector<bool>{true});
  transport->stop();
  EXPECT_EQ(bridge.clientCount(), 0u);
  EXPECT_EQ(reports.waitForPresence(2), (std::vector<bool>{true, false}));
  EXPECT_FALSE(client.receiveText());
}

TEST_F(WebSocketTransportTest, UrlCarriesAFreshTokenInItsFragment) {
  const std::string token = transport->token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(transport->url(), "http://127.0.0.1:" + std::to_string(transport->port()) + "/#token=" + token);
  WebSocketTransport other(bridge, WebSocketTransport::Options{});
  EXPECT_NE(other.token(), token);
  EXPECT_NE(other.port(), transport->port());
}

TEST(WebSocketTransportListenTest, RefusesAnAddressOffLoopback) {
  Bridge bridge;
  for (const char* listen : {"0.0.0.0:0", "192.0.2.1:0", "example.com:0"}) {
    SCOPED_TRACE(listen);
    EXPECT_THROW(WebSocketTransport(bridge, WebSocketTransport::Options{.listen = listen}),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace ltv::shell
