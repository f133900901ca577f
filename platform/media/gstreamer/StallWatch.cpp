// The player's watch over HTTP streams. A stream has stalled when, while the player waits for
// its data (to load, to seek, or to play), none came for the stall limit, or when over that long
// of playing asked for, less than half of it played as the data trickled in too slowly.
// Meanwhile a stream that stopped bringing data plays what came, rather than wait for a buffer
// that will not fill. Paused, with no load or seek on its way, nothing is watched.

#include <algorithm>

#include "platform/media/gstreamer/FailureText.hpp"
#include "platform/media/gstreamer/GStreamerPlayer.hpp"

namespace ltv::media::gstreamer {

namespace {

std::int64_t microseconds(std::chrono::milliseconds duration) { return std::int64_t(duration.count()) * 1000; }

}  // namespace

bool Player::watchesForStalls() const {
  if (!loaded_ || phase_ == Phase::failed) return false;
  // Paused where it stands, the player waits for no data: the loop sleeps until a command.
  if (rate_ <= 0 && phase_ == Phase::idle) return false;
  return isHttpUrl(urlOf(loaded_)) || (handedOver_ && isHttpUrl(urlOf(handedOver_)));
}

void Player::restartStallWatch() {
  const auto now = steadyMicroseconds();
  playAskedSince_ = now;
  playedSince_ = 0;
  lastLookedAt_.reset();
  waitedForDataSince_ = now;
}

void Player::armStallWatch() {
  bool watches = false;
  {
    std::lock_guard lock(mutex_);
    watches = watchesForStalls();
  }
  if (!watches || stallTimer_) return;
  restartStallWatch();
  const auto every = std::clamp(stallLimit_ / 10, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  stallTimer_ = g_timeout_source_new(guint(every.count()));
  g_source_set_callback(
      stallTimer_,
      +[](gpointer self) -> gboolean {
        auto* player = static_cast<Player*>(self);
        player->lookForStall();
        return player->stallTimer_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(stallTimer_, context_);
}

void Player::lookForStall() {
  const auto position = queryPosition();
  const auto now = steadyMicroseconds();
  const auto limit = microseconds(stallLimit_);
  Events events;
  bool settle = false;
  {
    std::lock_guard lock(mutex_);
    if (!watchesForStalls()) {
      g_source_destroy(stallTimer_);
      g_source_unref(stallTimer_);
      stallTimer_ = nullptr;
      return;
    }
    const bool playAsked = rate_ > 0;
    // A paused stream whose buffer is full waits for nothing: its source rightly brings nothing.
    if (!(playAsked || phase_ == Phase::loading || phase_ == Phase::seeking) || sourceActivity_.complete.load())
      waitedForDataSince_ = now;

    // How far playback came since the last look; the next item starts from 0.
    if (phase_ == Phase::idle && position) {
      if (lastLookedAt_) playedSince_ += *position >= *lastLookedAt_ ? *position - *lastLookedAt_ : *position;
      lastLookedAt_ = position;
    }
    if (!playAsked) {
      playAskedSince_ = now;
      playedSince_ = 0;
    }
    const auto quietSince = std::max(sourceActivity_.lastDataAt.load(), waitedForDataSince_);
    bool tooSlow = false;
    if (now - playAskedSince_ >= limit) {
      // Data that stopped coming is told as such, a little later.
      tooSlow = playedSince_ < 0.5 * rate_ * double(stallLimit_.count()) / 1000 && now - quietSince < limit / 2;
      playAskedSince_ = now;
      playedSince_ = 0;
    }
    const bool noData = now - quietSince >= limit;
    if (noData || tooSlow) {
      failStream(describeStall(noData ? Stall::noData : Stall::tooSlow, stallLimit_), events);
    } else if (buffering_ && waitsToMinimizeStalling_ &&
               now - quietSince >= microseconds(std::min(stallLimit_ / 4, std::chrono::milliseconds(2000)))) {
      buffering_ = false;  // until the source brings more, and the buffer tells again
      settle = true;
    }
  }
  run(events);
  if (settle) reconcile();
}

}  // namespace ltv::media::gstreamer
