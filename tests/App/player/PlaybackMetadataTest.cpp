// The metadata value of "onMetadata" and its state names.

#include <gtest/gtest.h>

#include <unordered_set>

#include "App/Shared/player/PlaybackMetadata.hpp"
#include "App/Shared/util/Extensions.hpp"

namespace {

// Only the exact upper-case raw values convert: other case, a trailing space, an empty string or
// an unknown name give nullopt. The set built with ready twice holds 4 values, so the four states
// are distinct and hashable.
TEST(PlayerState, IsMadeOnlyFromItsExactRawValues) {
  EXPECT_EQ(playerStateFromRawValue("READY"), PlayerState::ready);
  EXPECT_EQ(playerStateFromRawValue("ENDED"), PlayerState::ended);
  for (const char* text : {"ready", "Ready", "READY ", "", "PLAYING"})
    EXPECT_EQ(playerStateFromRawValue(text), std::nullopt) << text;
  const std::unordered_set<PlayerState> states{PlayerState::idle, PlayerState::buffering, PlayerState::ready,
                                               PlayerState::ended, PlayerState::ready};
  EXPECT_EQ(states.size(), 4u);
}

// Numbers stay JSON numbers even at 0, and dump keeps the order duration, currentTime,
// playerState.
TEST(PlaybackMetadata, ItsDictionaryHoldsNumbersAndTheStateName) {
  const auto dictionary = toDictionary(PlaybackMetadata{0, 0, PlayerState::ready});
  EXPECT_EQ(dictionary, ltv::Json::parse(R"({"duration": 0, "currentTime": 0, "playerState": "READY"})"));
  EXPECT_TRUE(dictionary["duration"].is_number());
  EXPECT_EQ(toDictionary(PlaybackMetadata{3600.5, 12.25, PlayerState::ready}).dump(),
            R"({"duration":3600.5,"currentTime":12.25,"playerState":"READY"})");
}

// Decoding throws DecodeError when a key is missing, the state is in the wrong case or not a
// string, or duration is given as a string.
TEST(PlaybackMetadata, DecodingNeedsAllThreeKeysAndAKnownState) {
  using ltv::Json;
  EXPECT_EQ(ltv::store::decodeJson<PlaybackMetadata>(
                Json::parse(R"({"duration": 10, "currentTime": 2, "playerState": "BUFFERING"})")),
            (PlaybackMetadata{10, 2, PlayerState::buffering}));
  for (const char* text : {R"({"duration": 10, "currentTime": 2})", R"({"duration": 10, "playerState": "READY"})",
                           R"({"duration": 10, "currentTime": 2, "playerState": "ready"})",
                           R"({"duration": 10, "currentTime": 2, "playerState": 1})",
                           R"({"duration": "10", "currentTime": 2, "playerState": "READY"})"})
    EXPECT_THROW(ltv::store::decodeJson<PlaybackMetadata>(Json::parse(text)), ltv::store::DecodeError) << text;
}

}  // namespace
