/*
 * Maps each wire document exchanged with the server to JSON through a field table (RecordType)
 * that ltv::store encodes and decodes with. Each table is built once, on the first call to
 * recordType(). Most types list plain fields coded Required or PresentOrAbsent. The sync-all
 * payload hand-writes its device-map field so that the field is left out when absent and, when
 * read, accepts only texts or nulls. The make helpers fill request bodies with this device's
 * values at call time, and jsonText joins session texts that are already encoded into the same
 * shape without parsing them again.
 */
#include "App/Shared/util/ServerPayloads.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;
using ltv::Json;

namespace {

// Missing or null is absent; otherwise an object whose values are texts or null.
void readDeviceInfoMap(const Json& object, const std::string& key, std::optional<DeviceInfoMap>& out) {
  auto it = object.find(key);
  // Resets out instead of leaving it untouched, so decoding into an existing payload does not keep
  // an earlier map.
  if (it == object.end() || it->is_null()) return out.reset();
  // An array or a number here throws, so the whole decode fails rather than dropping the key.
  if (!it->is_object()) throw DecodeError("key \"" + key + "\" is not an object");
  DeviceInfoMap map;
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    // A null entry is kept as a key with no value, so {"model":null} gives one entry holding
    // nullopt.
    if (entry->is_null()) {
      map[entry.key()] = std::nullopt;
    } else if (entry->is_string()) {
      map[entry.key()] = entry->get<std::string>();
    } else {
      // Numbers and booleans are refused; for example {"osVersion":17} throws, and the message
      // names the outer key.
      throw DecodeError("key \"" + key + "\" holds a value that is not a text");
    }
  }
  // The map is assigned only after every entry has passed, so a throw part-way leaves out as it
  // was.
  out = std::move(map);
}

}  // namespace

// All three seconds values are Required, so a report missing any of them does not decode.
const RecordType<PlaybackReport>& PlaybackReport::recordType() {
  using R = PlaybackReport;
  static const RecordType<R> type{"PlaybackReport",
                                  Kind::Embedded,
                                  {
                                      field("currentTime", &R::currentTime, Coding::Required),
                                      field("duration", &R::duration, Coding::Required),
                                      field("timeListened", &R::timeListened, Coding::Required),
                                  }};
  return type;
}

PlaybackSessionRequest PlaybackSessionRequest::make(bool forceTranscoding) {
  PlaybackSessionRequest request;
  // Exactly one flag is "1": make(true) gives forceDirectPlay "" and forceTranscode "1", and
  // make(false) gives the reverse.
  request.forceDirectPlay = forceTranscoding ? "" : "1";
  request.forceTranscode = forceTranscoding ? "1" : "";
  // Read at each call, so every start carries the device's values as of that moment.
  request.deviceInfo = DeviceInfo::current();
  return request;
}

const RecordType<PlaybackSessionRequest>& PlaybackSessionRequest::recordType() {
  using R = PlaybackSessionRequest;
  static const RecordType<R> type{"PlaybackSessionRequest",
                                  Kind::Embedded,
                                  {
                                      field("forceDirectPlay", &R::forceDirectPlay, Coding::Required),
                                      field("forceTranscode", &R::forceTranscode, Coding::Required),
                                      field("mediaPlayer", &R::mediaPlayer, Coding::Required),
                                      field("deviceInfo", &R::deviceInfo, Coding::Required),
                                  }};
  return type;
}

LocalPlaybackSessionSyncAllPayload LocalPlaybackSessionSyncAllPayload::make(std::vector<PlaybackSession> sessions) {
  LocalPlaybackSessionSyncAllPayload payload;
  // The device map is added only when there is a session; an empty upload has no deviceInfo, and
  // jsonText omits it in the same case. The check must come before the move below, which empties
  // sessions.
  if (!sessions.empty()) payload.deviceInfo = PlaybackSession::deviceInfo();
  payload.sessions = std::move(sessions);
  return payload;
}

std::string LocalPlaybackSessionSyncAllPayload::jsonText(const std::vector<std::string>& sessionTexts) {
  // The device's text first: one that outgrew a guessed margin would copy the whole upload again.
  const std::string device = sessionTexts.empty() ? "" : deviceInfoJson(PlaybackSession::deviceInfo()).dump();
  // The 32 covers the fixed text: {"sessions":[ is 13 characters, ] is 1, ,"deviceInfo": is 14 and
  // } is 1, 29 in all; the +1 per session covers its comma. The reserve is therefore never
  // exceeded.
  std::size_t size = 32 + device.size();
  for (const auto& text : sessionTexts) size += text.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"sessions\":[";
  for (std::size_t i = 0; i < sessionTexts.size(); ++i) {
    // Gives a comma before every session but the first: {"sessions":[A,B],"deviceInfo":D}, or
    // {"sessions":[]} when there are none.
    if (i > 0) out += ',';
    out += sessionTexts[i];
  }
  out += ']';
  if (!sessionTexts.empty()) {
    out += ",\"deviceInfo\":";
    out += device;
  }
  out += '}';
  return out;
}

const RecordType<LocalPlaybackSessionSyncAllPayload>& LocalPlaybackSessionSyncAllPayload::recordType() {
  using P = LocalPlaybackSessionSyncAllPayload;
  // The lambda builds the device-map field by hand because it needs its own encode and decode.
  static const RecordType<P> type = [] {
    FieldInfo<P> deviceInfo;
    deviceInfo.key = "deviceInfo";
    deviceInfo.encode = [](const P& p, Json& object, const std::string& key) {
      // An absent map writes nothing, so the key is left out rather than written as null.
      if (p.deviceInfo) object[key] = deviceInfoJson(*p.deviceInfo);
    };
    deviceInfo.decode = [](P& p, const Json& object, const std::string& key) {
      readDeviceInfoMap(object, key, p.deviceInfo);
    };
    return RecordType<P>{"LocalPlaybackSessionSyncAllPayload",
                         Kind::Embedded,
                         {
                             field("sessions", &P::sessions, Coding::Required),
                             std::move(deviceInfo),
                         }};
  }();
  return type;
}

const RecordType<RefreshUser>& RefreshUser::recordType() {
  using U = RefreshUser;
  static const RecordType<U> type{"RefreshUser",
                                  Kind::Embedded,
                                  {
                                      field("accessToken", &U::accessToken, Coding::Required),
                                      field("refreshToken", &U::refreshToken, Coding::PresentOrAbsent),
                                  }};
  return type;
}

const RecordType<RefreshResponse>& RefreshResponse::recordType() {
  static const RecordType<RefreshResponse> type{"RefreshResponse",
                                                Kind::Embedded,
                                                {
                                                    field("user", &RefreshResponse::user, Coding::PresentOrAbsent),
                                                }};
  return type;
}

const RecordType<EmptyResponse>& EmptyResponse::recordType() {
  static const RecordType<EmptyResponse> type{"EmptyResponse", Kind::Embedded, {}};
  return type;
}

template <>
EmptyResponse ltv::store::decodeJson<EmptyResponse>(const Json&) {
  // The argument is unused, so any JSON value, even null or an array, gives an EmptyResponse
  // without consulting the field table.
  return EmptyResponse{};
}
