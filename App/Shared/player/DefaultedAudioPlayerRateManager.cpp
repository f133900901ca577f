/*
 * Keeps the player's own default rate equal to the chosen speed, so the player's play resumes at
 * that speed. make sets the default rate before it starts observing. After that, each rate change
 * the player reports re-enters setPlaybackRate with the player's current rate. The rate manager
 * lives only while its shared pointer does; the observer holds it weakly.
 */
#include "App/Shared/player/DefaultedAudioPlayerRateManager.hpp"

DefaultedAudioPlayerRateManager::DefaultedAudioPlayerRateManager(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer,
                                                                 float defaultRate)
    : AudioPlayerRateManager(audioPlayer, defaultRate, audioPlayer->rate()) {}

std::shared_ptr<DefaultedAudioPlayerRateManager> DefaultedAudioPlayerRateManager::make(
    std::shared_ptr<ltv::media::QueuePlayer> audioPlayer, float defaultRate) {
  std::shared_ptr<DefaultedAudioPlayerRateManager> manager(
      new DefaultedAudioPlayerRateManager(std::move(audioPlayer), defaultRate));
  manager->audioPlayer_->setDefaultRate(defaultRate);
  std::weak_ptr<DefaultedAudioPlayerRateManager> weak = manager;
  manager->rateObservation_ = manager->audioPlayer_->observeRate([weak](float) {
    if (auto self = weak.lock()) self->handleObservedRateChange();
  });
  return manager;
}

void DefaultedAudioPlayerRateManager::setPlaybackRate(float rate) {
  // Example: default 1.0, playing at 1.0, then 1.5 arrives. Both the default and the player's rate
  // become 1.5, and both completions run. If the player is paused (rate 0), only the default
  // changes and it stays paused. A 0, or a rate equal to the default, only records the rate.
  if (rate > 0 && rate != defaultRate()) {
    writeDefaultRate(rate);
    audioPlayer_->setDefaultRate(rate);
    defaultRateChanged();
    const float playerRate = audioPlayer_->rate();
    if (playerRate > 0 && playerRate != rate) {
      writeRate(rate);
      audioPlayer_->setRate(rate);
      rateChanged();
    }
    return;
  }
  writeRate(rate);
  rateChanged();
}

// The notification's contents are not read: the player's rate is.
void DefaultedAudioPlayerRateManager::handleObservedRateChange() { setPlaybackRate(audioPlayer_->rate()); }
