/*
 * Computes a session's derived values and the field table through which the store and the JSON
 * coding see it. deviceInfo() reads the device anew on each call, and deviceInfoJson turns that
 * map into an object. The computed "deviceInfo" key calls both on each encode. The other computed
 * keys ("mediaPlayer", "isLocal", "localMediaProgressId") are derived from the session at encode
 * time. isActiveSession and serverUpdatedAt are declared with stored() and take no coding.
 */
#include "App/Shared/records/PlaybackSession.hpp"

#include "App/Shared/util/DeviceInfo.hpp"
#include "platform/store/Fields.hpp"

using namespace ltv::store;

namespace {

// The four keys that deviceInfoJson writes first, whether or not the map holds them.
constexpr const char* kDeviceInfoKeys[] = {"deviceId", "manufacturer", "model", "clientVersion"};

}  // namespace

ltv::Json deviceInfoJson(const DeviceInfoMap& info) {
  ltv::Json object = ltv::Json::object();
  for (const char* key : kDeviceInfoKeys) {
    auto it = info.find(key);
    // A key missing from the map and a key mapped to an absent value both become null. So
    // {{"model", nullopt}} still yields all four keys, each null.
    object[key] = it != info.end() && it->second ? ltv::Json(*it->second) : ltv::Json(nullptr);
  }
  // Extra keys in the map follow, with the same absent-to-null rule; contains() keeps them from
  // overwriting the four already written.
  for (const auto& [key, value] : info)
    if (!object.contains(key)) object[key] = value ? ltv::Json(*value) : ltv::Json(nullptr);
  return object;
}

std::optional<std::string> PlaybackSession::localMediaProgressId() const {
  if (!localLibraryItem) return std::nullopt;
  // With local item "li_1" and episode "ep_9" the id is "li_1-ep_9"; without an episode it is
  // "li_1". The server-side libraryItemId plays no part.
  return episodeId ? localLibraryItem->id + "-" + *episodeId : localLibraryItem->id;
}

double PlaybackSession::totalDuration() const {
  double total = 0;
  // The stored duration field is not used here; a session with no tracks totals 0.
  for (const auto& track : audioTracks) total += track.duration;
  return total;
}

std::optional<Chapter> PlaybackSession::currentChapter() const {
  for (const auto& chapter : chapters)
    if (chapter.start <= currentTime && chapter.end > currentTime) return chapter;
  return std::nullopt;
}

DeviceInfoMap PlaybackSession::deviceInfo() {
  // Nothing is cached here: each call asks DeviceInfo for the current values.
  const DeviceInfo device = DeviceInfo::current();
  return {{"deviceId", device.deviceId},
          {"manufacturer", device.manufacturer},
          {"model", device.model},
          {"clientVersion", device.clientVersion}};
}

const RecordType<PlaybackSession>& PlaybackSession::recordType() {
  using S = PlaybackSession;
  // Built once on the first call. The computed "deviceInfo" entry still calls deviceInfo() on
  // every encode, not once per table.
  static const RecordType<S> type{
      "PlaybackSession",
      Kind::Stored,
      {
          field("id", &S::id, Coding::Required).primaryKey(),
          field("userId", &S::userId, Coding::PresentOrAbsent),
          field("libraryItemId", &S::libraryItemId, Coding::PresentOrAbsent),
          field("episodeId", &S::episodeId, Coding::PresentOrAbsent),
          field("mediaType", &S::mediaType, Coding::Required),
          field("mediaMetadata", &S::mediaMetadata, Coding::PresentOrAbsent),
          field("chapters", &S::chapters, Coding::PresentOrAbsent),
          field("displayTitle", &S::displayTitle, Coding::PresentOrAbsent),
          field("displayAuthor", &S::displayAuthor, Coding::PresentOrAbsent),
          field("coverPath", &S::coverPath, Coding::PresentOrAbsent),
          field("duration", &S::duration, Coding::Required),
          field("playMethod", &S::playMethod, Coding::Required),
          computed<S>("mediaPlayer", [](const S&) { return std::string(kMediaPlayer); }),
          computed<S>("deviceInfo", [](const S&) { return deviceInfoJson(deviceInfo()); }),
          field("startedAt", &S::startedAt, Coding::PresentOrAbsent),
          field("updatedAt", &S::updatedAt, Coding::PresentOrAbsent),
          field("timeListening", &S::timeListening, Coding::Required),
          field("audioTracks", &S::audioTracks, Coding::PresentOrAbsent),
          field("currentTime", &S::currentTime, Coding::Required),
          field("libraryItem", &S::libraryItem, Coding::PresentOrAbsent),
          field("localLibraryItem", &S::localLibraryItem, Coding::PresentOrAbsent),
          field("serverConnectionConfigId", &S::serverConnectionConfigId, Coding::PresentOrAbsent),
          field("serverAddress", &S::serverAddress, Coding::PresentOrAbsent),
          stored("isActiveSession", &S::isActiveSession),
          stored("serverUpdatedAt", &S::serverUpdatedAt),
          computed<S>("isLocal", [](const S& s) { return s.localLibraryItem.has_value(); }),
          computed<S>("localMediaProgressId", [](const S& s) { return s.localMediaProgressId(); }),
      }};
  return type;
}
