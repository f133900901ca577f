/*
 * Holds the rate state that both rate managers share and hands out the callbacks that report
 * changes to it. The current rate, the default rate and the two completions all sit behind one
 * mutex. Subclasses store a new value with writeRate or writeDefaultRate and then call rateChanged
 * or defaultRateChanged to run the matching completion. makeAudioPlayerRateManager chooses which
 * subclass to build from the platform version.
 */
#include "App/Shared/player/AudioPlayerRateManager.hpp"

#include <algorithm>
#include <cmath>

#include "App/Shared/player/DefaultedAudioPlayerRateManager.hpp"
#include "App/Shared/player/LegacyAudioPlayerRateManager.hpp"
#include "platform/system/PlatformVersion.hpp"

AudioPlayerRateManager::AudioPlayerRateManager(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer, float defaultRate,
                                               float rate)
    : audioPlayer_(std::move(audioPlayer)), defaultRate_(defaultRate), rate_(rate) {}

std::optional<float> AudioPlayerRateManager::usableRate(double rate) {
  // The negated isfinite check catches NaN and both infinities, so those never reach clamp. Worked
  // values: 3.0 gives 2.0, 0.25 gives 0.5, 1.25 stays 1.25, and 0 or -1 give none. Even 1e300
  // gives 2.0, because the clamp happens while the value is still a double.
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return float(std::clamp(rate, double(minimumRate), double(maximumRate)));
}

float AudioPlayerRateManager::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

float AudioPlayerRateManager::defaultRate() const {
  std::lock_guard lock(mutex_);
  return defaultRate_;
}

void AudioPlayerRateManager::setRateChangedCompletion(Completion completion) {
  std::lock_guard lock(mutex_);
  rateChangedCompletion_ = std::move(completion);
}

void AudioPlayerRateManager::setDefaultRateChangedCompletion(Completion completion) {
  std::lock_guard lock(mutex_);
  defaultRateChangedCompletion_ = std::move(completion);
}

void AudioPlayerRateManager::writeRate(float rate) {
  std::lock_guard lock(mutex_);
  rate_ = rate;
}

void AudioPlayerRateManager::writeDefaultRate(float rate) {
  std::lock_guard lock(mutex_);
  defaultRate_ = rate;
}

// `which` names one of the two completion members, so both notifiers share this code.
void AudioPlayerRateManager::callCompletion(const Completion AudioPlayerRateManager::*which) const {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    // Copying the function, rather than calling the stored one, means a setter that replaces it
    // while it runs cannot destroy it mid-call. std::mutex is not recursive, so a completion that
    // calls a setter would deadlock if the lock were still held.
    completion = this->*which;
  }
  if (completion) completion();
}

void AudioPlayerRateManager::rateChanged() const { callCompletion(&AudioPlayerRateManager::rateChangedCompletion_); }

void AudioPlayerRateManager::defaultRateChanged() const {
  callCompletion(&AudioPlayerRateManager::defaultRateChangedCompletion_);
}

std::shared_ptr<AudioPlayerRateManager> makeAudioPlayerRateManager(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer,
                                                                   float defaultRate) {
  if (ltv::sys::isPlatformVersionAtLeast("16"))
    return DefaultedAudioPlayerRateManager::make(std::move(audioPlayer), defaultRate);
  return LegacyAudioPlayerRateManager::make(std::move(audioPlayer), defaultRate);
}
