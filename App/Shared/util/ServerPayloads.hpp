#pragma once

// The small documents exchanged with the media server that exist only on the wire: request
// bodies and answers. Plain values, never stored; keys that a type does not declare are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/util/DeviceInfo.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/store/Record.hpp"

// The body of a progress report for a server session; seconds.
struct PlaybackReport {
  double currentTime = 0;
  double duration = 0;
  double timeListened = 0;

  bool operator==(const PlaybackReport&) const = default;
  static const ltv::store::RecordType<PlaybackReport>& recordType();
};

// The body of a session start. The server reads the force flags as texts: exactly one is "1",
// the other the empty text.
struct PlaybackSessionRequest {
  std::string forceDirectPlay;
  std::string forceTranscode;
  std::string mediaPlayer = kMediaPlayer;
  DeviceInfo deviceInfo;

  // For one start, with this device's values as of now.
  static PlaybackSessionRequest make(bool forceTranscoding);

  static const ltv::store::RecordType<PlaybackSessionRequest>& recordType();
};

// The body of the upload of every local session, with the first session's device map.
struct LocalPlaybackSessionSyncAllPayload {
  std::vector<PlaybackSession> sessions;
  std::optional<DeviceInfoMap> deviceInfo;  // left out of the JSON form when absent

  static LocalPlaybackSessionSyncAllPayload make(std::vector<PlaybackSession> sessions);
  // The JSON text of the payload made of sessions already in their JSON text, in their order:
  // what encoding the payload of those sessions writes.
  static std::string jsonText(const std::vector<std::string>& sessionTexts);

  static const ltv::store::RecordType<LocalPlaybackSessionSyncAllPayload>& recordType();
};

// The tokens of a refresh answer. Secrets: never logged or shown.
struct RefreshUser {
  std::string accessToken;
  std::optional<std::string> refreshToken;

  static const ltv::store::RecordType<RefreshUser>& recordType();
};

struct RefreshResponse {
  std::optional<RefreshUser> user;

  static const ltv::store::RecordType<RefreshResponse>& recordType();
};

// The answer of a request whose only outcome is success: any JSON value reads as one.
struct EmptyResponse {
  static const ltv::store::RecordType<EmptyResponse>& recordType();
};

namespace ltv::store {
template <>
EmptyResponse decodeJson<EmptyResponse>(const ltv::Json& json);
}  // namespace ltv::store

// A server answer's body read as a T; throws DecodeError when the body is not JSON or does not
// decode.
template <ltv::store::Record T>
T decodeServerBody(std::string_view body) {
  ltv::Json document = ltv::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw ltv::store::DecodeError("the body is not JSON");
  return ltv::store::decodeJson<T>(document);
}
