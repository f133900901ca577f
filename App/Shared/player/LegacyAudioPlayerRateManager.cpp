/*
 * For players without a default rate, the chosen speed is stored here and reapplied by
 * handlePlayPressed. Every rate the player reports comes back through setPlaybackRate marked as
 * observed, which keeps an observed 1.0 from replacing the choice. The current rate starts at 0
 * until the first call.
 */
#include "App/Shared/player/LegacyAudioPlayerRateManager.hpp"

#include "App/Shared/util/Logging.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/foundation/NumberText.hpp"

LegacyAudioPlayerRateManager::LegacyAudioPlayerRateManager(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer,
                                                           float defaultRate)
    : AudioPlayerRateManager(std::move(audioPlayer), defaultRate, 0) {}

std::shared_ptr<LegacyAudioPlayerRateManager> LegacyAudioPlayerRateManager::make(
    std::shared_ptr<ltv::media::QueuePlayer> audioPlayer, float defaultRate) {
  std::shared_ptr<LegacyAudioPlayerRateManager> manager(
      new LegacyAudioPlayerRateManager(std::move(audioPlayer), defaultRate));
  std::weak_ptr<LegacyAudioPlayerRateManager> weak = manager;
  manager->rateObservation_ = manager->audioPlayer_->observeRate([weak](float rate) {
    auto self = weak.lock();
    if (!self) return;
    logInfo("playerContext observer player rate");
    self->setPlaybackRate(rate, true);
  });
  return manager;
}

void LegacyAudioPlayerRateManager::setPlaybackRate(float rate, bool observed) {
  // The platform's own play runs at 1.0: an observed 1.0 must not replace the chosen speed.
  const bool changeDefault = rate > 0 && defaultRate() != rate && (rate != 1.0f || !observed);
  const float playerRate = audioPlayer_->rate();
  // An observed rate already equals the player's rate, so observation does not set the rate again.
  if (playerRate != rate) {
    logInfo("setPlaybakRate rate changed from " + ltv::formatFloat(playerRate) + " to " + ltv::formatFloat(rate));
    ltv::dispatch::onMainThread([&] { audioPlayer_->setRate(rate); });
  }
  // The rate is recorded and its completion runs on every call, even when nothing changed.
  writeRate(rate);
  rateChanged();
  if (changeDefault) {
    writeDefaultRate(rate);
    defaultRateChanged();
  }
}

void LegacyAudioPlayerRateManager::handlePlayPressed() {
  const float rate = defaultRate();
  ltv::dispatch::onMainThread([&] { audioPlayer_->setRate(rate); });
}
