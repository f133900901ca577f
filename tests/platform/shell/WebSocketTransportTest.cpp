#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shell/transports/WebSocketTransport.hpp"
#include "tests/platform/shell/TestPlugin.hpp"
#include "tests/platform/shell/WebClient.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::shell {
namespace {

// What the server told the application, kept for the test thread.
class ServerReports {
 public:
  // Each report is stored under the lock and wakes every waiter, so the test thread can read or
  // wait while callbacks keep coming in.
  void clientsChanged(bool hasClients) {
    std::lock_guard lock(mutex_);
    presence_.push_back(hasClients);
    changed_.notify_all();
  }
  void diagnostic(const std::string& line) {
    std::lock_guard lock(mutex_);
    diagnostics_.push_back(line);
    changed_.notify_all();
  }
  // Returns whatever has arrived when the wait ends, so a timeout shows up as a shorter vector in
  // the comparison.
  std::vector<bool> waitForPresence(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, ltv::test::patience, [&] { return presence_.size() >= count; });
    return presence_;
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mutex_);
    return diagnostics_;
  }
  // Waits for a diagnostic that starts so; false when none came within the patience.
  bool waitForDiagnostic(const std::string& start) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns the predicate's final value, false when the patience runs
    // out first.
    return changed_.wait_for(lock, ltv::test::patience, [&] {
      return std::any_of(diagnostics_.begin(), diagnostics_.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
    });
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
    // Starts with the default limit that Options{} carries.
    listen(WebSocketTransport::Options{}.maxUnsentBytes);
  }

  void listen(std::size_t maxUnsentBytes) {
    // The old transport is destroyed before the new one is built, never running alongside it.
    transport.reset();
    transport = std::make_unique<WebSocketTransport>(
        bridge,
        WebSocketTransport::Options{.listen = "127.0.0.1:0",
                                    .webRoot = std::nullopt,
                                    .onClientsChanged = [this](bool hasClients) { reports.clientsChanged(hasClients); },
                                    .onDiagnostic = [this](const std::string& line) { reports.diagnostic(line); },
                                    .maxUnsentBytes = maxUnsentBytes});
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
  // The cases give no token, an empty one, a wrong one of the right length, one a character short,
  // one a character long and the right one under another parameter name, all 403; a wrong path
  // gets 404.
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
  // No diagnostic may quote the token.
  for (const std::string& line : reports.diagnostics()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(WebSocketTransportTest, OnlyTheServersOwnOriginMayUpgrade) {
  const std::string port = std::to_string(transport->port());
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, 101},  {"http://localhost:" + port, 101}, {"http://127.0.0.1:1" + port, 403},
      {"https://127.0.0.1:" + port, 403}, {"http://evil.example", 403},      {"null", 403},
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
  // The first client to join is reported as presence true.
  EXPECT_EQ(reports.waitForPresence(1), std::vector<bool>{true});

  ASSERT_TRUE(client.sendText("[1]"));
  // An array is valid JSON but is refused because it is not an object.
  EXPECT_EQ(client.receiveText(), R"({"error":"message is not a JSON object"})");
  ASSERT_TRUE(client.sendText(R"({"id":"1","plugin":"Test","method":"addListener","options":{"eventName":"onLog"}})"));
  EXPECT_EQ(client.receiveText(), R"({"id":"1","resolved":true})");
  ASSERT_TRUE(client.sendText(R"({"id":"2","plugin":"Test","method":"emit","options":{"data":{"n":1}}})"));
  // The event comes before the emit call's own answer.
  EXPECT_EQ(client.receiveText(), R"({"event":"onLog","plugin":"Test","data":{"n":1}})");
  EXPECT_EQ(client.receiveText(), R"({"id":"2","resolved":true})");
  EXPECT_EQ(bridge.clientCount(), 1u);

  client.closeSocket();
  // The last client leaving is reported as false.
  EXPECT_EQ(reports.waitForPresence(2), (std::vector<bool>{true, false}));
  EXPECT_EQ(bridge.clientCount(), 0u);
}

TEST_F(WebSocketTransportTest, DeeplyNestedCallIsRefusedAndOtherClientsStay) {
  test::WebClient bystander(transport->port());
  ASSERT_EQ(bystander.openSocket(bridgeTarget()), 101);
  test::WebClient client(transport->port());
  ASSERT_EQ(client.openSocket(bridgeTarget()), 101);

  // After the refusal the same connection still serves the next call, and the other client is
  // unaffected.
  ASSERT_TRUE(client.sendText(test::nestedEchoCall("1", 100'000)));
  EXPECT_EQ(client.receiveText(), R"({"error":"message nests deeper than 256 levels","id":"1"})");
  ASSERT_TRUE(client.sendText(R"({"id":"2","plugin":"Test","method":"plain"})"));
  EXPECT_EQ(client.receiveText(), R"({"id":"2","resolved":true})");
  ASSERT_TRUE(bystander.sendText(R"({"id":"3","plugin":"Test","method":"plain"})"));
  EXPECT_EQ(bystander.receiveText(), R"({"id":"3","resolved":true})");
}

TEST_F(WebSocketTransportTest, AClientThatStopsReadingIsClosedOnceTooMuchWaits) {
  auto bulk = std::make_unique<test::TestPlugin>("Bulk");
  // Each answer holds 256 KiB of text.
  bulk->addMethod("get", [](PluginCall& call) { call.resolve(Json{{"t", std::string(256 * 1024, 'x')}}); });
  bridge.registerPluginInstance(std::move(bulk));
  // A 1 MiB limit, so a few unread answers are enough to exceed it.
  listen(1024 * 1024);
  test::WebClient reader(transport->port());
  ASSERT_EQ(reader.openSocket(bridgeTarget()), 101);
  test::WebClient client(transport->port());
  // A 64 KiB receive buffer, set before connecting, keeps the kernel from soaking up the backlog.
  client.limitReceiveBuffer(64 * 1024);
  ASSERT_EQ(client.openSocket(bridgeTarget()), 101);

  // Large answers, never read: the kernel's buffers fill, then the queue of unsent ones.
  const std::string call = R"({"id":"1","plugin":"Bulk","method":"get"})";
  // Sends up to 1000 calls, stopping as soon as any diagnostic appears.
  for (int sent = 0; sent < 1000 && reports.diagnostics().empty(); ++sent) ASSERT_TRUE(client.sendText(call));
  ASSERT_TRUE(reports.waitForDiagnostic("closed a WebSocket client that left "));

  // What was already on its way still arrives, then the close with its reason.
  while (client.receiveText()) {
  }
  // 1008 is the WebSocket close code for a policy violation.
  EXPECT_EQ(client.closeCode(), 1008);
  // The client that keeps reading is still served.
  ASSERT_TRUE(reader.sendText(R"({"id":"2","plugin":"Test","method":"plain"})"));
  EXPECT_EQ(reader.receiveText(), R"({"id":"2","resolved":true})");
}

// Takes every free descriptor of the process (under a low limit) until it goes.
class DescriptorExhaustion {
 public:
  // The soft limit is lowered to at most 4096, so dup() reaches it after at most a few thousand
  // descriptors and then fails.
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorExhaustion() { release(); }
  // Closes every taken descriptor and restores the saved limit; taken_ is cleared, so the later
  // call from the destructor closes nothing twice.
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST_F(WebSocketTransportTest, OutOfDescriptorsTheServerPausesSaysSoOnceAndRecovers) {
  // The client's socket exists before the descriptors run out; connecting needs no new one.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(transport->port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  DescriptorExhaustion exhaustion;
  // The connection completes in the kernel's backlog even though the server has no descriptor left
  // to accept it with.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  ASSERT_TRUE(reports.waitForDiagnostic("could not accept a connection: Too many open files"));
  // With descriptors free again, the server is expected to accept the waiting connection.
  exhaustion.release();

  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(transport->port()) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char chunk[4096];
  pollfd readable{.fd = client, .events = POLLIN, .revents = 0};
  // Each poll waits up to the patience in milliseconds; the loop ends on a timeout, on end of file
  // or on a read error.
  while (::poll(&readable, 1, static_cast<int>(ltv::test::patience / std::chrono::milliseconds(1))) == 1) {
    ssize_t got = ::read(client, chunk, sizeof chunk);
    if (got <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  auto lines = reports.diagnostics();
  // The failure is reported once, not on every retry while descriptors stay exhausted.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("could not accept"); }),
            1);
  // The last diagnostic reports the recovery.
  EXPECT_EQ(lines.back(), "accepting connections again");
}

TEST_F(WebSocketTransportTest, StopLetsConnectedClientsLeaveTheBridge) {
  test::WebClient client(transport->port());
  ASSERT_EQ(client.openSocket(bridgeTarget()), 101);
  EXPECT_EQ(reports.waitForPresence(1), std::vector<bool>{true});
  // Right after stop() returns, the bridge already has no clients.
  transport->stop();
  EXPECT_EQ(bridge.clientCount(), 0u);
  EXPECT_EQ(reports.waitForPresence(2), (std::vector<bool>{true, false}));
  // The client's read then fails, since its connection has ended.
  EXPECT_FALSE(client.receiveText());
}

TEST_F(WebSocketTransportTest, UrlCarriesAFreshTokenInItsFragment) {
  const std::string token = transport->token();
  // 64 lowercase hexadecimal characters.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The token travels in the URL fragment after "#token=".
  EXPECT_EQ(transport->url(), "http://127.0.0.1:" + std::to_string(transport->port()) + "/#token=" + token);
  WebSocketTransport other(bridge, WebSocketTransport::Options{});
  EXPECT_NE(other.token(), token);
  // A second transport gets its own token and a different port.
  EXPECT_NE(other.port(), transport->port());
}

TEST(WebSocketTransportListenTest, RefusesAnAddressOffLoopback) {
  Bridge bridge;
  // Each address off loopback, and any host name other than localhost, makes the constructor throw
  // std::invalid_argument.
  for (const char* listen : {"0.0.0.0:0", "192.0.2.1:0", "example.com:0"}) {
    SCOPED_TRACE(listen);
    EXPECT_THROW(WebSocketTransport(bridge, WebSocketTransport::Options{.listen = listen}), std::invalid_argument);
  }
}

}  // namespace
}  // namespace ltv::shell
