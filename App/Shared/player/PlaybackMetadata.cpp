/*
 * Describes how PlaybackMetadata is stored as an embedded record. Duration and current time are
 * required fields coded the generic way, while the player state has a hand-written field that
 * stores its raw value. Decoding a missing, non-text or unknown state throws a DecodeError.
 */
#include "App/Shared/player/PlaybackMetadata.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

namespace {

// A state is coded as its raw value; any other text fails the record.
FieldInfo<PlaybackMetadata> playerStateField() {
  FieldInfo<PlaybackMetadata> f;
  f.key = "playerState";
  f.coding = Coding::Required;
  f.encode = [](const PlaybackMetadata& m, ltv::Json& object, const std::string& key) {
    object[key] = rawValue(m.playerState);
  };
  f.decode = [](PlaybackMetadata& m, const ltv::Json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw DecodeError("key \"" + key + "\" is not a text");
    // An empty result means the text names no state; it is rejected rather than left as ready.
    auto state = playerStateFromRawValue(it->get<std::string>());
    if (!state) throw DecodeError("key \"" + key + "\" names no player state");
    m.playerState = *state;
  };
  return f;
}

}  // namespace

const RecordType<PlaybackMetadata>& PlaybackMetadata::recordType() {
  using M = PlaybackMetadata;
  // A function-local static, built once on first call (thread-safe in C++), so every caller shares
  // one description.
  static const RecordType<M> type{"PlaybackMetadata",
                                  Kind::Embedded,
                                  {
                                      field("duration", &M::duration, Coding::Required),
                                      field("currentTime", &M::currentTime, Coding::Required),
                                      playerStateField(),
                                  }};
  return type;
}
