#pragma once

#include <memory>

#include "App/Shared/player/AudioPlayerRateManager.hpp"
#include "platform/media/Observation.hpp"

// For platforms whose player keeps no default rate: follows the player's rate and applies the
// chosen rate again each time playback starts (the platform's play runs at 1.0).
class LegacyAudioPlayerRateManager final : public AudioPlayerRateManager {
 public:
  // Observes the player's rate from then on; the player's rate is not touched.
  static std::shared_ptr<LegacyAudioPlayerRateManager> make(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer,
                                                            float defaultRate);

  void setPlaybackRate(float rate) override { setPlaybackRate(rate, false); }
  void handlePlayPressed() override;

 private:
  LegacyAudioPlayerRateManager(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer, float defaultRate);
  // observed: the rate comes from the player's own change.
  void setPlaybackRate(float rate, bool observed);

  ltv::media::Observation rateObservation_;
};
