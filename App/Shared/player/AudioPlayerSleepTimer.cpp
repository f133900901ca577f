// The engine's sleep timer: time mode counts seconds of playback on a 1-second timer of the main
// loop and fades out in the last minute; chapter mode stops at a book time through a boundary
// observer of the platform player, armed while the current track holds that time.

#include <cmath>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/player/PlayerNotifications.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/foundation/NumberText.hpp"

using ltv::formatDouble;

namespace {

void post(const char* name) { ltv::dispatch::NotificationCenter::defaultCenter().post(name); }

// The fade's length: a time-mode remainder of exactly this many seconds starts it.
constexpr double fadeOutSeconds = 60;

}  // namespace

struct AudioPlayer::FadeOut {
  std::uint64_t id;
  float startVolume;
  std::unique_ptr<ltv::dispatch::RepeatingTimer> timer;
};

std::optional<double> AudioPlayer::sleepTimeRemaining() const {
  std::lock_guard lock(mutex_);
  return sleepTimeRemaining_;
}

std::optional<double> AudioPlayer::sleepTimeChapterStopAt() const {
  std::lock_guard lock(mutex_);
  return sleepTimeChapterStopAt_;
}

std::optional<double> AudioPlayer::getSleepTimeRemaining() const {
  const auto time = getCurrentTime();
  if (!time) return std::nullopt;
  std::optional<double> stopAt, remaining;
  {
    std::lock_guard lock(mutex_);
    stopAt = sleepTimeChapterStopAt_;
    remaining = sleepTimeRemaining_;
  }
  if (!stopAt) return remaining;
  // Wall-clock seconds at the current speed; book seconds while paused.
  const float rate = rateManager_->rate();
  return (*stopAt - *time) / (rate > 0 ? rate : 1);
}

void AudioPlayer::startSleepTimer(double seconds) {
  logInfo("SLEEP TIMER: Sleeping in " + formatDouble(seconds) + " seconds");
  cancelFadeOut();
  clearSleepTimer();
  postSleepEnded();
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  ltv::dispatch::onMainThread([&] {
    std::lock_guard lock(mutex_);
    sleepTimeRemaining_ = seconds;
    sleepTimer_ = std::make_unique<ltv::dispatch::RepeatingTimer>(std::chrono::seconds(1), [weak] {
      if (auto self = weak.lock()) self->sleepTimerTick();
    });
  });
  post(PlayerNotifications::sleepSet);
}

void AudioPlayer::sleepTimerTick() {
  if (status_ != PlayerStatus::playing) return;  // the count stands still while paused
  double remaining;
  {
    std::lock_guard lock(mutex_);
    if (!sleepTimeRemaining_) return;
    remaining = *sleepTimeRemaining_ -= 1;
  }
  // Only a remainder that lands on the fade's length exactly fades out.
  if (remaining == fadeOutSeconds && !Database::shared().getDeviceSettings().disableSleepTimerFadeOut) fadeOut();
  if (remaining <= 0) endSleepTimer();
}

void AudioPlayer::startChapterSleepTimer(std::optional<double> stopAt) {
  cancelFadeOut();
  clearSleepTimer();
  postSleepEnded();
  if (!stopAt) return;
  const auto time = getCurrentTime();
  if (!time || *stopAt < *time) return;
  logInfo("SLEEP TIMER: Scheduling for chapter end " + formatDouble(*stopAt));
  {
    std::lock_guard lock(mutex_);
    sleepTimeChapterStopAt_ = stopAt;
  }
  armChapterBoundary(*stopAt);
}

void AudioPlayer::armChapterSleepTimer() {
  std::optional<double> stopAt;
  std::optional<ltv::media::TimeObserverToken> armed;
  {
    std::lock_guard lock(mutex_);
    stopAt = sleepTimeChapterStopAt_;
    armed = std::exchange(sleepTimeChapterToken_, std::nullopt);
  }
  // A boundary counts in the time of whatever item is current: the old one's is wrong here.
  if (armed) audioPlayer_->removeTimeObserver(*armed);
  if (stopAt) armChapterBoundary(*stopAt);
}

bool AudioPlayer::armChapterBoundary(double stopAt) {
  auto session = Database::shared().getPlaybackSession(sessionId_);
  if (!session) return false;
  const auto index = currentTrackIndex_.load();
  if (index < 0 || std::size_t(index) >= session->audioTracks.size()) return false;
  const auto& track = session->audioTracks[std::size_t(index)];
  const double start = track.startOffset.value_or(0);
  // A stop time outside the current track stays stored until a track holds it.
  if (stopAt < start || stopAt > start + track.duration) return false;
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  const double itemTime = std::round((stopAt - start) * 1e9) / 1e9;
  // The player stops at the boundary itself: the queue may be busy with the periodic observers'
  // calls, and the chapter's end is not to be overrun while they run.
  const auto token = audioPlayer_->addPausingBoundaryTimeObserver({itemTime}, queue_, [weak] {
    if (auto self = weak.lock()) self->endSleepTimer();
  });
  std::optional<ltv::media::TimeObserverToken> replaced;
  {
    std::lock_guard lock(mutex_);
    // Cleared meanwhile (a new start, a cancel): the boundary is not wanted any more.
    if (sleepTimeChapterStopAt_ != stopAt) {
      replaced = token;
    } else {
      replaced = std::exchange(sleepTimeChapterToken_, token);
    }
  }
  if (replaced) audioPlayer_->removeTimeObserver(*replaced);
  if (replaced == token) return false;
  post(PlayerNotifications::sleepSet);
  return true;
}

void AudioPlayer::endSleepTimer() {
  logInfo("SLEEP TIMER: Pausing audio");
  pause();
  clearSleepTimer();
  postSleepEnded();
}

void AudioPlayer::removeChapterSleepTimer() {
  std::optional<ltv::media::TimeObserverToken> token;
  {
    std::lock_guard lock(mutex_);
    token = std::exchange(sleepTimeChapterToken_, std::nullopt);
    sleepTimeChapterStopAt_.reset();
  }
  if (token) audioPlayer_->removeTimeObserver(*token);
}

void AudioPlayer::cancelSleepTimer() {
  cancelFadeOut();
  clearSleepTimer();
  postSleepEnded();
}

bool AudioPlayer::shiftSleepTimeRemaining(double seconds) {
  {
    std::lock_guard lock(mutex_);
    if (!sleepTimeRemaining_) return false;
    *sleepTimeRemaining_ += seconds;
  }
  cancelFadeOut();
  return true;
}

void AudioPlayer::clearSleepTimer() {
  std::unique_ptr<ltv::dispatch::RepeatingTimer> timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(sleepTimer_);
  }
  // Outside the lock: invalidating waits for a tick under way, and the tick takes the lock.
  if (timer) timer->invalidate();
  removeChapterSleepTimer();
  std::lock_guard lock(mutex_);
  sleepTimeRemaining_.reset();
}

void AudioPlayer::postSleepEnded() {
  std::lock_guard lock(sleepNoticeMutex_);
  post(PlayerNotifications::sleepEnded);
}

void AudioPlayer::postSleepSetWhileTimerIsSet() {
  // Under the same lock as the end's notice: a refresh that saw the timer set cannot reach the
  // web application after the timer's end.
  std::lock_guard lock(sleepNoticeMutex_);
  bool isSet;
  {
    std::lock_guard state(mutex_);
    isSet = sleepTimeRemaining_ || sleepTimeChapterStopAt_;
  }
  if (isSet) post(PlayerNotifications::sleepSet);
}

void AudioPlayer::fadeOut() {
  if (status_ == PlayerStatus::uninitialized) return;
  const auto fadeStart = getCurrentTime();
  if (!fadeStart) return;
  // The fade's lines carry the engine's tag, which readers of the log know them by.
  logInfo("fadeOut: Fading out playback", "AudioPlayer.cpp");
  // A fade that runs already ends here, with its volume back, so that this one starts from it.
  cancelFadeOut();
  const float volume = audioPlayer_->volume();
  if (volume <= 0) {
    pause();
    return;
  }
  const float step = -volume / static_cast<float>(fadeOutSeconds);
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  ltv::dispatch::onMainThread([&] {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++lastFadeOut_;
    fadeOut_ = std::make_shared<FadeOut>(
        FadeOut{id, volume,
                std::make_unique<ltv::dispatch::RepeatingTimer>(std::chrono::seconds(1), [=, fadeStart = *fadeStart] {
                  if (auto self = weak.lock()) self->fadeOutTick(id, step, volume, fadeStart);
                })});
  });
}

void AudioPlayer::fadeOutTick(std::uint64_t fade, float step, float startVolume, double fadeStart) {
  const auto isCurrent = [&] { return fadeOut_ && fadeOut_->id == fade; };
  {
    std::lock_guard lock(mutex_);
    if (!isCurrent()) return;  // cancelled meanwhile
  }
  const float volume = audioPlayer_->volume();
  if (0 < volume + step) {
    audioPlayer_->setVolume(volume + step);
    return;
  }
  audioPlayer_->setVolume(0);
  std::shared_ptr<FadeOut> finished;
  {
    std::lock_guard lock(mutex_);
    if (!isCurrent()) return;
    finished = std::move(fadeOut_);
  }
  finished.reset();  // inside its own tick: this tick is its last
  logInfo("Fadeout: Fade complete, pausing playback", "AudioPlayer.cpp");
  pause();
  audioPlayer_->setVolume(startVolume);
  seek(fadeStart, "fadeOut");
}

void AudioPlayer::cancelFadeOut() {
  std::shared_ptr<FadeOut> running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(fadeOut_);
  }
  if (!running) return;
  running->timer->invalidate();  // waits for a tick under way on the main thread
  audioPlayer_->setVolume(running->startVolume);
}
