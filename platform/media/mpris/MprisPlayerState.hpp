#pragma once

// What the desktop's media-player interface shows, worked out from the now-playing dictionary:
// the status, the track, and a position that runs on at the published rate between two
// publications (the engine publishes about once a second while playing) and never runs back
// while it plays, short of a jump.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.hpp"
#include "platform/media/NowPlayingCenter.hpp"

namespace ltv::media {

class MprisPlayerState {
 public:
  // A published time further than this from where the previous publication would have run to
  // is a jump (a seek) that the desktop is told about; the engine's own steps stay below it.
  static constexpr double kJumpSeconds = 3.0;

  // Answers whether the position of the same item jumped.
  bool update(const std::optional<NowPlayingDictionary>& info, dispatch::TimePoint at);

  bool hasItem() const { return info_.has_value(); }
  // "Playing", "Paused", or "Stopped" while nothing is shown.
  std::string playbackStatus() const;
  // The published rate, or the default rate while paused (the interface has no rate 0); 1.0 when
  // neither is known.
  double rate() const;
  // Clamped into the track: from 0 to its duration, when it has one.
  double position(dispatch::TimePoint now) const;
  std::optional<double> duration() const;

  // A D-Bus object path naming the shown item (its content identifier, and the chapter when one
  // is shown), or the interface's "no track" path.
  std::string trackId() const;
  std::optional<std::string> title() const;
  std::optional<std::string> artist() const;
  std::optional<std::string> album() const;
  std::shared_ptr<const Artwork> artwork() const;

 private:
  std::optional<std::string> text(const char* key) const;
  std::optional<double> number(const char* key) const;

  std::optional<NowPlayingDictionary> info_;
  double elapsed_ = 0;
  double runningRate_ = 0;
  dispatch::TimePoint publishedAt_{};
  double floor_ = 0;  // where the position had run to at the last publication, while playing on
};

}  // namespace ltv::media
