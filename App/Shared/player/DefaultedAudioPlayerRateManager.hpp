#pragma once

#include <memory>

#include "App/Shared/player/AudioPlayerRateManager.hpp"
#include "platform/media/Observation.hpp"

// For platforms whose player keeps the chosen rate as its default rate, which its play uses.
// Runs entirely on the calling thread.
class DefaultedAudioPlayerRateManager final : public AudioPlayerRateManager {
 public:
  // Sets the player's default rate, then follows the player's rate changes.
  static std::shared_ptr<DefaultedAudioPlayerRateManager> make(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer,
                                                               float defaultRate);

  void setPlaybackRate(float rate) override;
  void handlePlayPressed() override {}

 private:
  DefaultedAudioPlayerRateManager(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer, float defaultRate);
  void handleObservedRateChange();

  ltv::media::Observation rateObservation_;
};
