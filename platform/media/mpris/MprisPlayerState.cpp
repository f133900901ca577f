/*
 * Keeps the last now-playing dictionary together with the elapsed time, rate and instant it was
 * published, and derives the interface's status, rate, position and track path from them. update
 * runs on each publication. It runs the old position on to the new instant and compares it with
 * the new time to detect a seek within the same item. It also sets a floor that keeps a
 * still-playing position from moving backward. Readers go through text and number, which return
 * nothing for a missing dictionary, a missing key or a value of another type.
 */
#include "platform/media/mpris/MprisPlayerState.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <gio/gio.h>

namespace ltv::media {

namespace {

constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr const char* kTrackPathPrefix = "/com/lyretomevaults/app/track/";

// Negative when to precedes from; position clamps that interval to zero.
double secondsBetween(dispatch::TimePoint from, dispatch::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

bool MprisPlayerState::update(const std::optional<NowPlayingDictionary>& info, dispatch::TimePoint at) {
  // Taken before info_ is replaced, because trackId reads the current dictionary. With no previous
  // item it is nullopt, so a first publication never counts as a jump.
  const std::optional<std::string> before = info_ ? std::optional(trackId()) : std::nullopt;
  // Where the old publication would have run to at the new instant; e.g. 10 s elapsed at rate 1,
  // published 1.2 s earlier, gives 11.2 s.
  const double expected = position(at);
  info_ = info;
  elapsed_ = number(NowPlayingKey::elapsedPlaybackTime).value_or(0);
  // A missing or negative rate becomes 0, which reads as paused.
  runningRate_ = std::max(0.0, number(NowPlayingKey::playbackRate).value_or(0));
  publishedAt_ = at;
  // Cleared first so that position(at) below measures the new time alone, without the old floor.
  floor_ = 0;
  // Another item starts where it starts: no jump.
  const bool sameItem = before && info_ && *before == trackId();
  // With expected at 11.2 s, a new time of 11.0 s is no jump (0.2 s off), while 40 s is one (28.8
  // s off). In the first case, while playing, floor_ becomes 11.2 s so the position holds there
  // until the new run passes it.
  const bool jumped = sameItem && std::fabs(position(at) - expected) > kJumpSeconds;
  // A time read a little before it was published lands behind where the position had run to:
  // while it plays on, the position waits there for it rather than run back.
  if (sameItem && !jumped && runningRate_ > 0) floor_ = expected;
  return jumped;
}

std::string MprisPlayerState::playbackStatus() const {
  if (!info_) return "Stopped";
  return runningRate_ > 0 ? "Playing" : "Paused";
}

double MprisPlayerState::rate() const {
  if (runningRate_ > 0) return runningRate_;
  const double fallback = number(NowPlayingKey::defaultPlaybackRate).value_or(1);
  return fallback > 0 ? fallback : 1;
}

double MprisPlayerState::position(dispatch::TimePoint now) const {
  if (!info_) return 0;
  // Runs on from the published elapsed time at the published rate, never over a negative interval,
  // and never below floor_. E.g. floor 11.2, elapsed 11.0 and rate 1, read 0.1 s later, gives
  // max(11.2, 11.1) = 11.2.
  double time = std::max(floor_, elapsed_ + runningRate_ * std::max(0.0, secondsBetween(publishedAt_, now)));
  // Clamped to the duration, then to zero, so a negative published elapsed time reads as 0.
  if (auto length = duration()) time = std::min(time, *length);
  return std::max(0.0, time);
}

std::optional<double> MprisPlayerState::duration() const {
  auto length = number(NowPlayingKey::playbackDuration);
  // An infinite, NaN or negative length counts as unknown, which leaves position and seek targets
  // unclamped at the top.
  if (!length || !std::isfinite(*length) || *length < 0) return std::nullopt;
  return length;
}

std::string MprisPlayerState::trackId() const {
  auto id = text(NowPlayingKey::externalContentIdentifier);
  if (!id || id->empty()) return kNoTrack;
  // Escaping turns any identifier into characters allowed in a path element, so the result stays a
  // valid object path. A chapter number is appended truncated to an integer, e.g. 3.0 gives
  // /chapter3.
  gchar* escaped = g_dbus_escape_object_path(id->c_str());
  std::string path = kTrackPathPrefix + std::string(escaped);
  g_free(escaped);
  // Each chapter shown is a track of its own, with its own length and a position from its start.
  if (auto chapter = number(NowPlayingKey::chapterNumber)) path += "/chapter" + std::to_string(std::int64_t(*chapter));
  return path;
}

std::optional<std::string> MprisPlayerState::title() const { return text(NowPlayingKey::title); }
std::optional<std::string> MprisPlayerState::artist() const { return text(NowPlayingKey::artist); }
std::optional<std::string> MprisPlayerState::album() const { return text(NowPlayingKey::albumTitle); }

std::shared_ptr<const Artwork> MprisPlayerState::artwork() const {
  if (!info_) return nullptr;
  auto found = info_->find(NowPlayingKey::artwork);
  if (found == info_->end()) return nullptr;
  // An artwork key holding another value type yields no artwork rather than an error.
  auto artwork = std::get_if<std::shared_ptr<const Artwork>>(&found->second);
  return artwork ? *artwork : nullptr;
}

std::optional<std::string> MprisPlayerState::text(const char* key) const {
  if (!info_) return std::nullopt;
  auto found = info_->find(key);
  if (found == info_->end()) return std::nullopt;
  auto value = std::get_if<std::string>(&found->second);
  return value ? std::optional(*value) : std::nullopt;
}

std::optional<double> MprisPlayerState::number(const char* key) const {
  if (!info_) return std::nullopt;
  auto found = info_->find(key);
  if (found == info_->end()) return std::nullopt;
  // double, float and 64-bit integer values are all accepted, so a value published as an integer
  // still reads as a number. Strings and other types give nullopt.
  return std::visit(
      [](const auto& value) -> std::optional<double> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::int64_t>)
          return double(value);
        else return std::nullopt;
      },
      found->second);
}

}  // namespace ltv::media
