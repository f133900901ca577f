// The engine and the system around it: the periodic time observers that sync progress and
// refresh every second, and the audio session's interruptions and route changes.

#include <algorithm>

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/system/PlatformVersion.hpp"

using ltv::Json;
using ltv::dispatch::NotificationCenter;
using ltv::media::AudioRouteDescription;
using ltv::media::AudioSession;

namespace {

constexpr double kRefreshInterval = 1;

// A user-info entry that holds an unsigned integer; anything else counts as missing.
std::optional<std::uint64_t> unsignedEntry(const Json& userInfo, const char* key) {
  if (!userInfo.is_object() || !userInfo.contains(key) || !userInfo[key].is_number_unsigned()) return std::nullopt;
  return userInfo[key].get<std::uint64_t>();
}

}  // namespace

void AudioPlayer::setupTimeObservers() {
  removeTimeObservers();
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  auto progress = audioPlayer_->addPeriodicTimeObserver(PlayerProgress::reportInterval, queue_, [weak](double) {
    auto self = weak.lock();
    if (!self || self->status_ == PlayerStatus::uninitialized) return;
    // Placed before the time is read: a seek into another track that writes its time meanwhile
    // supersedes this sync. One under way now would read the old item's time.
    const auto order = PlayerProgress::nextSyncOrder();
    if (self->isSeekingToAnotherTrack_) return;
    const auto time = self->getCurrentTime();
    if (!time) return;
    double listened;
    {
      std::lock_guard lock(self->progressMutex_);
      if (self->queueEnded_) return;  // the end was recorded, and nothing has played since
      listened = self->takeListeningTime(self->isListening());
    }
    PlayerProgress::startSync(*self, *time, listened, false, order);
  });
  auto refresh = audioPlayer_->addPeriodicTimeObserver(kRefreshInterval, queue_, [weak](double) {
    auto self = weak.lock();
    if (!self) return;
    // The web application's sleep-timer display follows every second.
    self->postSleepSetWhileTimerIsSet();
    self->updateNowPlaying();
  });
  std::lock_guard lock(mutex_);
  timeObserverToken_ = progress;
  sleepTimerObserverToken_ = refresh;
}

void AudioPlayer::removeTimeObservers() {
  std::optional<ltv::media::TimeObserverToken> progress, refresh;
  {
    std::lock_guard lock(mutex_);
    progress = std::exchange(timeObserverToken_, std::nullopt);
    refresh = std::exchange(sleepTimerObserverToken_, std::nullopt);
  }
  for (const auto& token : {progress, refresh})
    if (token) audioPlayer_->removeTimeObserver(*token);
}

void AudioPlayer::addAudioSessionObservers() {
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  auto& center = NotificationCenter::defaultCenter();
  auto interruption = center.addObserver(AudioSession::interruptionNotification, [weak](const auto& notification) {
    if (auto self = weak.lock()) self->handleInteruption(notification);
  });
  auto routeChange = center.addObserver(AudioSession::routeChangeNotification, [weak](const auto& notification) {
    if (auto self = weak.lock()) self->handleRouteChange(notification);
  });
  std::lock_guard lock(mutex_);
  audioSessionObservers_ = {interruption, routeChange};
}

void AudioPlayer::removeAudioSessionObservers() {
  std::vector<NotificationCenter::Token> tokens;
  {
    std::lock_guard lock(mutex_);
    tokens = std::exchange(audioSessionObservers_, {});
  }
  for (auto token : tokens) NotificationCenter::defaultCenter().removeObserver(token);
}

void AudioPlayer::handleInteruption(const ltv::dispatch::Notification& notification) {
  const auto type = unsignedEntry(notification.userInfo, AudioSession::interruptionTypeKey);
  if (!type) return;
  if (ltv::sys::isPlatformVersionAtLeast("14.5") &&
      unsignedEntry(notification.userInfo, AudioSession::interruptionReasonKey) == AudioSession::appWasSuspended) {
    logInfo("AVAudioSession was suspended", "AudioPlayer.cpp");
    return;
  }
  // When it began, the sound server has paused the platform player; the status stays, so that
  // the end can resume.
  if (*type != AudioSession::interruptionEnded) return;
  const auto options = unsignedEntry(notification.userInfo, AudioSession::interruptionOptionKey);
  if (options && (*options & AudioSession::shouldResume)) play(true, false);
}

void AudioPlayer::handleRouteChange(const ltv::dispatch::Notification& notification) {
  const auto reason = unsignedEntry(notification.userInfo, AudioSession::routeChangeReasonKey);
  if (reason != AudioSession::oldDeviceUnavailable) return;
  if (!notification.userInfo.contains(AudioSession::routeChangePreviousRouteKey)) return;
  auto previous = AudioRouteDescription::fromJson(notification.userInfo[AudioSession::routeChangePreviousRouteKey]);
  if (previous && hasHeadphones(*previous)) pause();
}

bool AudioPlayer::hasHeadphones(const AudioRouteDescription& route) {
  return std::any_of(route.outputs.begin(), route.outputs.end(),
                     [](const auto& port) { return port.portType == ltv::media::AudioPortType::headphones; });
}
