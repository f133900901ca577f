/*
 * Checks the JSON the app sends to the server and reads back from it. Request payloads go through
 * encodeJson and are compared with whole Json literals. Response bodies go through
 * decodeServerBody or decodeJson, and each input must either read or throw DecodeError. The
 * DeviceValues in the fixture lets a test take away the machine id or the version that
 * DeviceInfo::current() reports, to see how the payloads then leave a key out or write it as null.
 */
#include <gtest/gtest.h>

#include "App/Shared/util/ServerPayloads.hpp"
#include "platform/system/ApplicationServices.hpp"
#include "tests/support/AppEnvironment.hpp"
#include "tests/support/DeviceValues.hpp"
#include "tests/support/RecordTestSupport.hpp"

namespace ltv::test {
namespace {

using store::DecodeError;
using store::encodeJson;

class ServerPayloadsTest : public testing::Test {
 protected:
  AppEnvironment env;
  DeviceValues device;
};

TEST_F(ServerPayloadsTest, SessionRequestForceFlagsAreTexts) {
  struct Case {
    bool forceTranscoding;
    const char* directPlay;
    const char* transcode;
  };
  // With false, forceDirectPlay is "1" and forceTranscode is ""; with true the two swap. The flags
  // are always strings, never booleans.
  for (const Case& c : {Case{false, "1", ""}, Case{true, "", "1"}}) {
    SCOPED_TRACE(c.forceTranscoding);
    const Json body = encodeJson(PlaybackSessionRequest::make(c.forceTranscoding));
    EXPECT_EQ(body, (Json{{"forceDirectPlay", c.directPlay},
                          {"forceTranscode", c.transcode},
                          {"mediaPlayer", "AVPlayer"},
                          {"deviceInfo", encodeJson(DeviceInfo::current())}}));
  }
}

TEST_F(ServerPayloadsTest, DeviceInfoLeavesAbsentValuesOut) {
  // Both values must be present on this machine; value() throws otherwise and the test fails.
  const std::string id = sys::vendorIdentifier().value();
  const std::string model = sys::machineModel().value();
  EXPECT_EQ(
      encodeJson(DeviceInfo::current()),
      (Json{{"deviceId", id}, {"manufacturer", "Apple"}, {"model", model}, {"clientVersion", DeviceValues::kVersion}}));
  // Without a machine id, deviceId is left out of the map instead of being written as null.
  device.withoutMachineId();
  EXPECT_EQ(encodeJson(DeviceInfo::current()),
            (Json{{"manufacturer", "Apple"}, {"model", model}, {"clientVersion", DeviceValues::kVersion}}));
  // With the version gone too, clientVersion is also left out; this is checked through the session
  // request, which takes its device map from DeviceInfo::current().
  device.withoutVersion();
  EXPECT_EQ(encodeJson(PlaybackSessionRequest::make(false))["deviceInfo"],
            (Json{{"manufacturer", "Apple"}, {"model", model}}));
}

TEST_F(ServerPayloadsTest, SyncAllPayloadCarriesTheDeviceMapOnlyWithSessions) {
  // With no sessions the body holds only an empty sessions array, and no deviceInfo, even though
  // device values are available.
  EXPECT_EQ(encodeJson(LocalPlaybackSessionSyncAllPayload::make({})), (Json{{"sessions", Json::array()}}));

  // The version is absent here, yet the expected map below has clientVersion as null: this payload
  // writes the missing version as null, where DeviceInfo alone leaves the key out.
  device.withoutVersion();
  PlaybackSession first, second;
  first.id = "one";
  second.id = "two";
  const Json body = encodeJson(LocalPlaybackSessionSyncAllPayload::make({first, second}));
  // With sessions there are exactly two keys, sessions and deviceInfo, and each session is encoded
  // the same way it is on its own.
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"sessions", "deviceInfo"}));
  ASSERT_EQ(body["sessions"].size(), 2u);
  EXPECT_EQ(body["sessions"][1], encodeJson(second));
  EXPECT_EQ(body["deviceInfo"], (Json{{"deviceId", sys::vendorIdentifier().value()},
                                      {"manufacturer", "Apple"},
                                      {"model", sys::machineModel().value()},
                                      {"clientVersion", nullptr}}));

  // It reads back, its device map with it.
  auto back = store::decodeJson<LocalPlaybackSessionSyncAllPayload>(body);
  // Decoding and encoding again gives the same body, null clientVersion included.
  EXPECT_EQ(encodeJson(back), body);
}

TEST_F(ServerPayloadsTest, SyncAllPayloadReading) {
  struct Case {
    const char* name;
    const char* body;
    bool reads;
  };
  // sessions must be present and an array; deviceInfo may be missing or null, but a map holding a
  // number where text is wanted fails, and so does a session with only an id.
  for (const Case& c : {Case{"NoSessions", R"({})", false}, Case{"SessionsNull", R"({"sessions": null})", false},
                        Case{"EmptyWithoutDevice", R"({"sessions": []})", true},
                        Case{"DeviceNull", R"({"sessions": [], "deviceInfo": null})", true},
                        Case{"DeviceValueNumber", R"({"sessions": [], "deviceInfo": {"model": 3}})", false},
                        Case{"BadSession", R"({"sessions": [{"id": "x"}]})", false}}) {
    SCOPED_TRACE(c.name);
    if (c.reads) {
      EXPECT_NO_THROW(decodeServerBody<LocalPlaybackSessionSyncAllPayload>(c.body));
    } else {
      EXPECT_THROW(decodeServerBody<LocalPlaybackSessionSyncAllPayload>(c.body), DecodeError);
    }
  }
}

TEST_F(ServerPayloadsTest, RefreshResponseReading) {
  struct Case {
    const char* name;
    const char* body;
    bool reads;
    std::optional<std::string> accessToken;  // none: no user
    std::optional<std::string> refreshToken;
  };
  for (const Case& c : {
           // A missing or null user gives no user, an empty user object fails because accessToken
           // is required, an empty accessToken string is accepted, and refreshToken may be missing
           // but must be text if present.
           Case{"EmptyObject", R"({})", true, std::nullopt, std::nullopt},
           Case{"UserNull", R"({"user": null})", true, std::nullopt, std::nullopt},
           Case{"UserEmpty", R"({"user": {}})", false, std::nullopt, std::nullopt},
           Case{"EmptyAccessToken", R"({"user": {"accessToken": ""}})", true, "", std::nullopt},
           Case{"BothTokens", R"({"user": {"accessToken": "a1", "refreshToken": "r1", "id": "u"}})", true, "a1", "r1"},
           Case{"AccessTokenNumber", R"({"user": {"accessToken": 1}})", false, std::nullopt, std::nullopt},
           Case{"RefreshTokenNumber", R"({"user": {"accessToken": "a", "refreshToken": 2}})", false, std::nullopt,
                std::nullopt},
           Case{"NotAnObject", R"([])", false, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.reads) {
      EXPECT_THROW(decodeServerBody<RefreshResponse>(c.body), DecodeError);
      continue;
    }
    const auto response = decodeServerBody<RefreshResponse>(c.body);
    // The case's accessToken being set stands for "a user is present", so a single field says both
    // things.
    ASSERT_EQ(response.user.has_value(), c.accessToken.has_value());
    if (!response.user) continue;
    EXPECT_EQ(response.user->accessToken, *c.accessToken);
    EXPECT_EQ(response.user->refreshToken, c.refreshToken);
  }
}

TEST_F(ServerPayloadsTest, EmptyResponseReadsFromAnyJsonValueOnly) {
  // Any well-formed JSON value reads as an empty response; only text that is not JSON fails, the
  // empty body and a cut-off object among them.
  for (const char* body : {"{}", "[]", "\"done\"", "42", "null", "{\"ok\": true}"}) {
    SCOPED_TRACE(body);
    EXPECT_NO_THROW(decodeServerBody<EmptyResponse>(body));
  }
  for (const char* body : {"OK", "", "{\"open\": "}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(decodeServerBody<EmptyResponse>(body), DecodeError);
  }
}

TEST_F(ServerPayloadsTest, PlaybackReportNeedsEveryNumber) {
  // timeListened is given as the integer 15 and is expected as 15.0, and decoding the encoded body
  // gives back an equal report.
  const PlaybackReport report{1366.5, 8055.292, 15};
  const Json body = encodeJson(report);
  EXPECT_EQ(body, (Json{{"currentTime", 1366.5}, {"duration", 8055.292}, {"timeListened", 15.0}}));
  EXPECT_EQ(store::decodeJson<PlaybackReport>(body), report);
  for (const char* key : {"currentTime", "duration", "timeListened"}) {
    SCOPED_TRACE(key);
    // For each key, removing it (kMissing) or replacing it with the string "15" makes decoding
    // throw.
    EXPECT_THROW(store::decodeJson<PlaybackReport>(withValue(body, std::string("/") + key, kMissing)), DecodeError);
    EXPECT_THROW(store::decodeJson<PlaybackReport>(withValue(body, std::string("/") + key, "15")), DecodeError);
  }
}

}  // namespace
}  // namespace ltv::test
