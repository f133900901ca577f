#pragma once

// A data folder with one stored server connection "Home" that points at a fake media server,
// which accepts its access token and knows its refresh token; the main loop is driven by the
// test's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/records/User.hpp"
#include "App/Shared/util/ApiClient.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/SecureStorage.hpp"
#include "App/Shared/util/ServerPayloads.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/net/HttpClient.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/FakeMediaServer.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {

class ApiClientFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAccessToken = "home-access-0";
  static constexpr const char* kRefreshToken = "home-refresh-0";

  AppEnvironment environment;
  FakeMediaServer server;
  LogCapture logs;
  std::vector<std::pair<std::string, Json>> tokenEvents;
  ServerConnectionConfig home;

  void SetUp() override {
    home = addConnection("Home", server.address(), kAccessToken, kRefreshToken);
    server.acceptAccessToken(kAccessToken);
    server.setRefreshToken(kRefreshToken);
    ApiClient::setTokenRefreshListener(
        [this](const std::string& name, const Json& data) { tokenEvents.emplace_back(name, data); });
  }

  void TearDown() override {
    ApiClient::setTokenRefreshListener(nullptr);
    net::HttpClient::install(nullptr);
  }

  // A one-second stall limit, so that a stalled server fails fast; answers held at a gate would
  // fail too when the test takes a while.
  void useQuickStallLimit() {
    net::HttpClient::install(
        std::make_shared<net::HttpClient>(net::TransferLimits{std::chrono::seconds(2), std::chrono::seconds(1)}));
  }

  // Stored and made active, as the web application's login does.
  ServerConnectionConfig addConnection(const std::string& name, const std::string& address,
                                       const std::string& accessToken, const std::string& refreshToken) {
    ServerConnectionConfig config;
    config.name = name;
    config.address = address;
    config.index = 0;
    config.storedToken = accessToken;
    Database::shared().setServerConnectionConfig(config);
    SecureStorage().storeRefreshToken(config.id, refreshToken);
    return config;
  }

  void select(const ServerConnectionConfig& config) {
    Database::shared().setServerConnectionConfigActiveIndex(config.index);
  }

  // Runs the main loop until the condition holds; false when the patience ran out.
  template <class Condition>
  bool runMainLoopUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      dispatch::MainRunLoop::shared().runFor(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) lines.push_back(record.text);
    return lines;
  }
  // Lines of the server client, without their tag.
  bool logged(const std::string& line) const {
    for (const auto& l : logLines())
      if (l == "[ApiClient.cpp] " + line) return true;
    return false;
  }
  bool loggedContaining(const std::string& part) const {
    for (const auto& l : logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Two requests whose answers the test collects: the user (a GET) and a progress report (a POST).
class UserAndReportCalls : public ApiClientFixture {
 protected:
  std::vector<std::optional<User>> users;
  std::vector<bool> reports;

  void getUser() {
    ApiClient::getResourceWithTokenRefresh<User>("api/me", [this](std::optional<User> u) { users.push_back(u); });
  }
  void postReport() {
    ApiClient::postResourceWithTokenRefresh("api/session/s1/sync", PlaybackReport{1, 2, 3},
                                            [this](bool ok) { reports.push_back(ok); });
  }
};

}  // namespace ltv::test
