// The engine and the system around it: the periodic time observers that sync progress and
// refresh every second, the audio session's interruptions and route changes, and the
// now-playing update.

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/player/NowPlayingInfo.hpp"
#include "App/Shared/player/PlayerProgress.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "platform/dispatch/NotificationCenter.hpp"
#include "platform/system/PlatformVersion.hpp"

using ltv::Json;
using ltv::dispatch::NotificationCenter;
using ltv::media::AudioRouteDescription;
using ltv::media::AudioSession;

namespace {

constexpr const char* kUpdate = "com.lyretomevaults.app.player.update";
constexpr const char* kSleepSet = "com.lyretomevaults.app.player.sleep.set";
constexpr double kProgressInterval = 15;
constexpr double kRefreshInterval = 1;

void post(const char* name) { NotificationCenter::defaultCenter().post(name); }

// A user-info entry that holds an unsigned integer; anything else counts as missing.
std::optional<std::uint64_t> unsignedEntry(const Json& userInfo, const char* key) {
  if (!userInfo.is_object() || !userInfo.contains(key) || !userInfo[key].is_number_unsigned()) return std::nullopt;
  return userInfo[key].get<std::uint64_t>();
}

}  // namespace

void AudioPlayer::setupTimeObservers() {
  removeTimeObservers();
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  auto progress = audioPlayer_->addPeriodicTimeObserver(kProgressInterval, queue_, [weak](double) {
    auto self = weak.lock();
    if (!self || self->status_ == PlayerStatus::uninitialized) return;
    if (auto time = self->getCurrentTime())
      PlayerProgress::startSync(*self, *time, self->status_ == PlayerStatus::playing, false);
  });
  auto refresh = audioPlayer_->addPeriodicTimeObserver(kRefreshInterval, queue_, [weak](double) {
    auto self = weak.lock();
    if (!self) return;
    // The web application's sleep-timer display follows every second.
    if (self->sleepTimeRemaining() || self->sleepTimeChapterStopAt()) post(kSleepSet);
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

void AudioPlayer::updateNowPlaying() {
  post(kUpdate);
  auto session = Database::shared().getPlaybackSession(sessionId_);
  if (!session) return;
  // In chapter mode the chapter and its time come from the stored time, which the syncs move.
  if (auto chapter = session->currentChapter(); chapter && getPlayerSettings().chapterTrack) {
    const auto& chapters = session->chapters;
    const auto found = std::find(chapters.begin(), chapters.end(), *chapter);
    const std::int64_t number = found == chapters.end() ? 1 : 1 + std::int64_t(found - chapters.begin());
    NowPlayingInfo::shared().update(chapter->title, number, std::int64_t(chapters.size()), chapter->end - chapter->start,
                                    session->currentTime - chapter->start, rateManager_->rate(),
                                    rateManager_->defaultRate());
    return;
  }
  const auto time = getCurrentTime();
  if (!time) return;
  NowPlayingInfo::shared().update(std::nullopt, std::nullopt, std::nullopt, session->duration, *time,
                                  rateManager_->rate(), rateManager_->defaultRate());
}
