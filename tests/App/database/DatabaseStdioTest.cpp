// The database plug-in as the web application meets it: `App --stdio` on a data folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "App/Shared/util/SecureStorage.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/system/Keychain.hpp"
#include "platform/system/KeychainFileStore.hpp"
#include "tests/App/database/StoreSeeds.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Patience.hpp"
#include "tests/support/PrivateKeyring.hpp"
#include "tests/support/SecretTool.hpp"
#include "tests/support/StdioCalls.hpp"

namespace ltv::test {
namespace {

// Reads the secret stored under the program's secure-storage service for the given account, from
// the keychain this test process itself opens. Tests use it to check what the child program wrote
// or deleted. Any status other than success, a missing item included, comes back as nullopt.
std::optional<std::string> keychainItem(const std::string& account) {
  std::string secret;
  if (sys::keychain()->find(SecureStorage::service, account, secret) != sys::KeychainStatus::success)
    return std::nullopt;
  return secret;
}

// True only when the run provides a private keyring that has a default collection. Those are the
// runs where the Secret Service itself, not the file store, is expected to hold the tokens.
bool underSecretService() { return privateKeyring() == PrivateKeyring::withDefaultCollection; }

// Each test gets its own data folder from env and a child `App --stdio` on it. Call ids come from
// lastId, and events is the one list handed to every stdio helper.
class DatabaseStdio : public testing::Test {
 protected:
  // The variables are cleared in this process before the first start. The cleared environment then
  // holds for that child, for every child that restart makes later, and for keychainItem's own
  // reads.
  DatabaseStdio() {
    // The program keeps its tokens in the data folder unless the run provides a private keyring;
    // it must never reach the keyring of the desktop the tests run on.
    if (privateKeyring() == PrivateKeyring::none) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Starting here means every test begins with the program already running on a fresh folder.
    start();
  }

  // A new child on the same data folder, so whatever one run stored is what the next run reads.
  // Assigning to app releases whatever ChildProcess was held before.
  void start() {
    app = std::make_unique<ChildProcess>(
        std::vector<std::string>{LTV_APP_PROGRAM, "--stdio", "--data-dir", env.dataDirectory().string()});
  }

  // Closing stdin is the program's cue to end. Exit status 0 is asserted before a second child
  // opens the folder, so later checks read persisted state rather than the earlier process's
  // memory.
  void restart() {
    app->closeInput();
    ASSERT_EQ(app->wait(patience), 0);
    start();
  }

  // Pre-increment numbers the calls "1", "2", … in the order they are sent.
  Json call(const std::string& method, const Json& options = nullptr, const std::string& plugin = "LtvDatabase") {
    return callOverStdio(*app, std::to_string(++lastId), plugin, method, options, events);
  }

  // Returns the data of a resolved answer and records a failure when the answer is not resolved. A
  // non-object answer gives null with no expectation checked. A resolved answer without data gives
  // a default Json, which is null.
  Json data(const std::string& method, const Json& options = nullptr) {
    Json answer = call(method, options);
    if (!answer.is_object()) return nullptr;
    EXPECT_TRUE(answer.value("resolved", false)) << answer;
    return answer.value("data", Json());
  }

  // The logger plug-in's getAllLogs answer nests its entries under data.value. Tests use the
  // messages to count one message or to search them for token text.
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    const Json logs = call("getAllLogs", nullptr, "LtvLogger");
    for (const auto& e : logs["data"]["value"]) out.push_back(e["message"]);
    return out;
  }

  // Builds the options for setCurrentServerConnectionConfig, with userId set to "u-" plus the
  // username. extra is merged last by update, so it can override any key here or add id and
  // refreshToken.
  Json connection(const std::string& username, const std::string& token, Json extra = Json::object()) {
    Json options{{"address", address},
                 {"username", username},
                 {"userId", "u-" + username},
                 {"version", "2.22.0"},
                 {"token", token}};
    options.update(extra);
    return options;
  }

  // One per test: under a Secret Service the tests share a keyring, and ids come from the address.
  const std::string address =
      std::string("https://") + testing::UnitTest::GetInstance()->current_test_info()->name() + ".example:13378";
  // Owns the data directory that every child of the test shares.
  AppEnvironment env;
  std::unique_ptr<ChildProcess> app;
  std::vector<Json> events;
  // Only ever increases, so ids stay unique across restarts within one test.
  int lastId = 0;
};

// Without an id, the connection's id is the Base64 of address, "@" and username. A second call
// with the same address and username updates that entry, keeping its id and index 1. A given id
// makes a separate entry with the next index, 2.
TEST_F(DatabaseStdio, AConnectionWithoutIdIsNamedByAddressAndUserAndUpdatedByTheSecondCall) {
  const std::string id = base64Encode(address + "@zoë");
  // The answer has no refreshToken key: the refresh token is kept but not echoed back with the
  // connection.
  Json first = data("setCurrentServerConnectionConfig", connection("zoë", "access-1", {{"refreshToken", "refresh-1"}}));
  EXPECT_EQ(first, (Json{{"id", id},
                         {"name", address + " (zoë)"},
                         {"index", 1},
                         {"address", address},
                         {"version", "2.22.0"},
                         {"userId", "u-zoë"},
                         {"username", "zoë"},
                         {"token", "access-1"}}));

  // This call carries no refreshToken, and the checks after the restart show that refresh-1 from
  // the first call survives it.
  Json second = data("setCurrentServerConnectionConfig", connection("zoë", "access-2", {{"version", "2.23.0"}}));
  EXPECT_EQ(second["id"], id);
  EXPECT_EQ(second["index"], 1);
  EXPECT_EQ(second["version"], "2.23.0");
  EXPECT_EQ(second["token"], "access-2");

  // The connection set last becomes the current one, which the restart checks rely on.
  Json other = data("setCurrentServerConnectionConfig", connection("ann", "access-3", {{"id", "given-id"}}));
  EXPECT_EQ(other["id"], "given-id");
  EXPECT_EQ(other["index"], 2);

  // After the restart everything comes from disk: the connections return in index order, and the
  // current id is the one set last.
  restart();
  Json device = data("getDeviceData");
  ASSERT_EQ(device["serverConnectionConfigs"].size(), 2u);
  EXPECT_EQ(device["serverConnectionConfigs"][0], second);
  EXPECT_EQ(device["serverConnectionConfigs"][1], other);
  EXPECT_EQ(device["lastServerConnectionConfigId"], "given-id");
  // The access tokens live in the keychain, not in the store file.
  EXPECT_EQ(keychainItem("access_token_" + id), "access-2");
  // The refresh token from the first call is still kept, although the second call for this id had
  // none.
  EXPECT_EQ(data("getRefreshToken", {{"serverConnectionConfigId", id}}), (Json{{"refreshToken", "refresh-1"}}));

  // Exactly one "secured" message, since only the first call carried a refresh token. No message
  // may contain any token's text.
  auto messages = logMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Refresh token secured = true"), 1);
  for (const auto& m : messages)
    for (const char* secret : {"access-1", "access-2", "access-3", "refresh-1"})
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

// An empty refresh token counts as none. Nothing is stored, getRefreshToken resolves without data,
// and no "secured" message is logged.
TEST_F(DatabaseStdio, AnEmptyRefreshTokenStoresNothing) {
  Json set = data("setCurrentServerConnectionConfig", connection("zoë", "a", {{"refreshToken", ""}}));
  Json answer = call("getRefreshToken", {{"serverConnectionConfigId", set["id"]}});
  EXPECT_TRUE(answer["resolved"].get<bool>());
  EXPECT_FALSE(answer.contains("data"));
  auto messages = logMessages();
  for (const auto& m : messages) EXPECT_EQ(m.find("Refresh token secured"), std::string::npos);
}

// Where the token lands depends on the run's keyring. Under a Secret Service it must be there, and
// no file-store file may exist. Otherwise the file store holds it, and a keyring without a default
// collection must not have it.
TEST_F(DatabaseStdio, TheRefreshTokenLandsInTheKeychainAndIsReadBackAndCleared) {
  Json set = data("setCurrentServerConnectionConfig", connection("zoë", "a", {{"refreshToken", "refresh-secret"}}));
  const std::string id = set["id"];
  const std::string account = "refresh_token_" + id;
  EXPECT_EQ(data("getRefreshToken", {{"serverConnectionConfigId", id}}), (Json{{"refreshToken", "refresh-secret"}}));

  if (underSecretService()) {
    ASSERT_EQ(sys::keychain()->backendName(), "Secret Service");
    // secretTool looks the item up outside the program; these checks take an empty result to mean
    // absent.
    EXPECT_EQ(secretTool("lookup service LyretomevaultsRefreshTokens account " + account), "refresh-secret");
    EXPECT_FALSE(std::filesystem::exists(env.dataDirectory() / sys::KeychainFileStore::fileName));
  } else {
    // Also where the keyring has no default collection to keep it.
    ASSERT_EQ(sys::keychain()->backendName(), "file store");
    EXPECT_EQ(keychainItem(account), "refresh-secret");
    if (privateKeyring() == PrivateKeyring::withoutDefaultCollection)
      EXPECT_EQ(secretTool("lookup service LyretomevaultsRefreshTokens account " + account), "");
    std::ifstream file(env.dataDirectory() / sys::KeychainFileStore::fileName);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    // The file must not contain the secret in plain text.
    EXPECT_EQ(text.find("refresh-secret"), std::string::npos) << "kept encoded, as the file store does";
  }

  // Clearing succeeds twice in a row, so clearing a token that is already gone is no error.
  EXPECT_EQ(data("clearRefreshToken", {{"serverConnectionConfigId", id}}), (Json{{"success", true}}));
  EXPECT_EQ(data("clearRefreshToken", {{"serverConnectionConfigId", id}}), (Json{{"success", true}}));
  EXPECT_EQ(keychainItem(account), std::nullopt);
  EXPECT_FALSE(call("getRefreshToken", {{"serverConnectionConfigId", id}}).contains("data"));
  if (underSecretService()) {
    EXPECT_EQ(secretTool("lookup service LyretomevaultsRefreshTokens account " + account), "");
  }
}

// Logout only drops which connection is current; the connection list and its refresh token stay.
TEST_F(DatabaseStdio, LogoutKeepsTheConnectionsButNoneIsCurrent) {
  Json a = data("setCurrentServerConnectionConfig", connection("zoë", "a", {{"refreshToken", "r"}}));
  Json before = data("getDeviceData");
  EXPECT_EQ(before["lastServerConnectionConfigId"], a["id"]);

  Json loggedOut = call("logout");
  EXPECT_TRUE(loggedOut["resolved"].get<bool>());
  EXPECT_FALSE(loggedOut.contains("data"));
  Json after = data("getDeviceData");
  EXPECT_EQ(after["serverConnectionConfigs"], before["serverConnectionConfigs"]);
  EXPECT_TRUE(after["lastServerConnectionConfigId"].is_null());
  EXPECT_EQ(data("getRefreshToken", {{"serverConnectionConfigId", a["id"]}}), (Json{{"refreshToken", "r"}}));
}

// A fresh store shows enableAltView true. The first update writes a full record, though, and any
// key it leaves out takes the value in expected, where enableAltView is false.
TEST_F(DatabaseStdio, DeviceSettingsTakeTheAbsentKeysColumn) {
  Json fresh = data("getDeviceData");
  EXPECT_EQ(fresh["serverConnectionConfigs"], Json::array());
  EXPECT_TRUE(fresh["lastServerConnectionConfigId"].is_null());
  EXPECT_EQ(fresh["deviceSettings"]["enableAltView"], true);  // the record's default, until the first update

  // Updating one key answers with the whole device data, every setting filled in.
  Json updated = data("updateDeviceSettings", {{"jumpForwardTime", 30}});
  const Json expected{{"disableAutoRewind", false},
                      {"enableAltView", false},
                      {"allowSeekingOnMediaControls", false},
                      {"jumpBackwardsTime", 10},
                      {"jumpForwardTime", 30},
                      {"lockOrientation", "NONE"},
                      {"hapticFeedback", "LIGHT"},
                      {"languageCode", "en-us"},
                      {"downloadUsingCellular", "ALWAYS"},
                      {"streamingUsingCellular", "ALWAYS"},
                      {"disableSleepTimerFadeOut", false}};
  EXPECT_EQ(updated, (Json{{"serverConnectionConfigs", Json::array()},
                           {"lastServerConnectionConfigId", nullptr},
                           {"deviceSettings", expected}}));

  // Every key is set to a non-default value, so a key that fails to persist would show up after
  // the restart.
  Json all{{"disableAutoRewind", true},
           {"enableAltView", true},
           {"allowSeekingOnMediaControls", true},
           {"jumpBackwardsTime", 5.0},
           {"jumpForwardTime", 45},
           {"lockOrientation", "PORTRAIT"},
           {"hapticFeedback", "OFF"},
           {"languageCode", "de"},
           {"downloadUsingCellular", "NEVER"},
           {"streamingUsingCellular", "NEVER"},
           {"disableSleepTimerFadeOut", true}};
  data("updateDeviceSettings", all);
  restart();
  Json stored = data("getDeviceData")["deviceSettings"];
  // Sent as 5.0; the expectation is set to the integer 5 before it is compared with what the
  // restarted program returns.
  all["jumpBackwardsTime"] = 5;
  EXPECT_EQ(stored, all);

  // The whole record is replaced: keys left out go back to the column, not to the earlier values.
  EXPECT_EQ(data("updateDeviceSettings", {{"jumpForwardTime", 30}})["deviceSettings"], expected);
}

// Removing a connection deletes both its tokens, leaves the other connection's tokens alone, and
// makes the remaining connection current.
TEST_F(DatabaseStdio, RemovingAConnectionTakesItsTokensWithIt) {
  Json a = data("setCurrentServerConnectionConfig", connection("zoë", "access-a", {{"refreshToken", "refresh-a"}}));
  Json b = data("setCurrentServerConnectionConfig", connection("ann", "access-b", {{"refreshToken", "refresh-b"}}));
  const std::string idA = a["id"];

  // The removal resolves without data.
  EXPECT_FALSE(call("removeServerConnectionConfig", {{"serverConnectionConfigId", idA}}).contains("data"));
  Json device = data("getDeviceData");
  EXPECT_EQ(device["serverConnectionConfigs"], Json::array({b}));
  EXPECT_EQ(device["lastServerConnectionConfigId"], b["id"]);
  EXPECT_EQ(keychainItem("refresh_token_" + idA), std::nullopt);
  EXPECT_EQ(keychainItem("access_token_" + idA), std::nullopt);
  EXPECT_EQ(keychainItem("refresh_token_" + b["id"].get<std::string>()), "refresh-b");

  // Without an id the empty id is removed, which matches nothing.
  EXPECT_EQ(call("removeServerConnectionConfig")["resolved"], true);
  // After the removal without an id, the other connection is still listed.
  EXPECT_EQ(data("getDeviceData")["serverConnectionConfigs"], Json::array({b}));
}

// What the fake media server program received, read through its control route.
Json requestsReceived(const std::string& address) {
  // Runs curl on the fake's control route and reads its output block by block. Returns null if the
  // pipe cannot be opened. Parsing with exceptions off turns unparsable output into a discarded
  // value instead of a throw.
  std::string output;
  FILE* pipe = ::popen(("curl -s --max-time 20 " + address + "/_fake/requests").c_str(), "r");
  if (!pipe) return nullptr;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return Json::parse(output, nullptr, false);
}

// The script makes the fake accept only "issued-before", so the upload with "expired" is refused.
// The program must then refresh with first-refresh, retry with the new bearer token, and emit
// onTokenRefresh.
TEST_F(DatabaseStdio, ATokenRefreshDuringASyncReachesTheWebApplication) {
  // The server takes only tokens it issued, so the first upload is answered 401.
  const auto scriptFile = env.dataDirectory() / "script.json";
  // With rotateRefreshTokens the refresh answer carries a new refresh token, and the test expects
  // "refresh-1" to be kept afterwards.
  std::ofstream(scriptFile) << Json{{"accessTokens", Json::array({"issued-before"})},
                                    {"refreshToken", "first-refresh"},
                                    {"rotateRefreshTokens", true},
                                    {"answers", Json::array({{{"method", "POST"},
                                                              {"path", "/api/session/local-all"},
                                                              {"status", 200},
                                                              {"body", Json::object()}}})}}
                                   .dump();
  // The fake server prints its address as its first line of output.
  ChildProcess fake({LTV_FAKE_MEDIA_SERVER_PROGRAM, "--script", scriptFile.string()});
  const auto address = fake.readLine(patience);
  ASSERT_TRUE(address);

  // Registered before the sync, so the refresh that the sync causes is among the events the
  // program sends.
  data("addListener", {{"eventName", "onTokenRefresh"}});
  Json set =
      data("setCurrentServerConnectionConfig",
           {{"address", *address}, {"username", "zoë"}, {"token", "expired"}, {"refreshToken", "first-refresh"}});
  // Seeds a local session s1 for the new connection straight into the store, for the sync to
  // upload.
  put(session("s1", set["id"].get<std::string>(), false));

  EXPECT_TRUE(call("syncLocalSessionsWithServer")["resolved"].get<bool>());
  Json event = eventOverStdio(*app, "onTokenRefresh", events);
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["plugin"], "LtvDatabase");
  const std::string renewed = event["data"]["accessToken"];
  EXPECT_NE(renewed, "expired");

  std::vector<std::string> authorizations;
  // Collects the Authorization headers of uploads only, in arrival order. Exactly two are
  // expected: the refused one and the retried one.
  for (const auto& r : requestsReceived(*address)) {
    if (r["path"] != "/api/session/local-all") continue;
    for (const auto& header : r["headers"])
      if (header[0] == "Authorization") authorizations.push_back(header[1]);
  }
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer expired", "Bearer " + renewed}));
  EXPECT_TRUE(Database::shared().getAllPlaybackSessions().empty()) << "uploaded, so no longer kept";
  // The server rotated the refresh token; the new one is kept, and the web application has the new access token.
  EXPECT_EQ(data("getRefreshToken", {{"serverConnectionConfigId", set["id"]}})["refreshToken"], "refresh-1");
  EXPECT_EQ(data("getDeviceData")["serverConnectionConfigs"][0]["token"], renewed);
}

// At the end of its input the program answers every call it received before it exits: a slow one
// with its own answer, one that does not end within the closing wait with an error.
TEST_F(DatabaseStdio, CallsUnderWayAtTheEndOfInputAreAnsweredBeforeTheProgramExits) {
  // closingWaitMs null means the program's own closing wait, without LTV_CLOSING_WAIT_MS.
  struct Case {
    const char* name;
    Json upload;                // the fake server's answer to the upload
    const char* closingWaitMs;  // none: the program's own
    bool resolved;
  };
  // The first upload is answered after 1500 ms, inside the default wait, so the call resolves. The
  // second never gets an answer, and with a 500 ms wait the call is answered with an error.
  const Case cases[] = {
      {"an upload answered after a while",
       {{"status", 200}, {"body", Json::object()}, {"delayMs", 1500}},
       nullptr,
       true},
      {"an upload that never gets an answer", {{"failure", "stall"}}, "500", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = c.upload;
    answer.update({{"method", "POST"}, {"path", "/api/session/local-all"}});
    const auto scriptFile = env.dataDirectory() / "script.json";
    std::ofstream(scriptFile) << Json{{"answers", Json::array({answer})}}.dump();
    ChildProcess fake({LTV_FAKE_MEDIA_SERVER_PROGRAM, "--script", scriptFile.string()});
    const auto address = fake.readLine(patience);
    ASSERT_TRUE(address);
    // Set only around restart, so only the child started there sees it and later children keep the
    // program's own wait.
    if (c.closingWaitMs) ::setenv("LTV_CLOSING_WAIT_MS", c.closingWaitMs, 1);
    restart();
    ::unsetenv("LTV_CLOSING_WAIT_MS");
    Json set = data("setCurrentServerConnectionConfig", {{"address", *address}, {"username", "zoë"}, {"token", "t"}});
    put(session("s1", set["id"].get<std::string>(), false));

    // Written raw, not through call, because call waits for the answer. Closing input right after
    // sends the end of input while the upload is still under way.
    app->writeLine(R"({"id":"sync","plugin":"LtvDatabase","method":"syncLocalSessionsWithServer","options":{}})");
    app->closeInput();
    const Json reply = answerOverStdio(*app, "sync", events);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["resolved"], c.resolved) << reply;
    if (!c.resolved) {
      EXPECT_EQ(reply["error"]["message"], "the application closed before the call was answered");
    }
    EXPECT_EQ(app->wait(patience), 0);
    // A fresh child for the next case; the next round's restart closes it before starting another.
    start();
  }
}

}  // namespace
}  // namespace ltv::test
