#pragma once

// The engine's playback speed: the rate the platform player runs at now (0 while paused) and the
// rate the user chose, which playback resumes at. Two implementations, because only newer
// platforms keep a default rate in the player itself; makeAudioPlayerRateManager picks one by
// the platform version.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/media/QueuePlayer.hpp"

class AudioPlayerRateManager {
 public:
  using Completion = std::function<void()>;

  // The speeds the player plays well: a rate from outside the engine (the web application,
  // remote commands, the stored settings) is held within them.
  static constexpr float minimumRate = 0.5f;
  static constexpr float maximumRate = 2.0f;
  // None for a rate that is not a finite number above 0, which is no speed and changes nothing.
  // Held within the range before it becomes a float, which a huge double would overflow.
  static std::optional<float> usableRate(double rate);

  virtual ~AudioPlayerRateManager() = default;
  AudioPlayerRateManager(const AudioPlayerRateManager&) = delete;
  AudioPlayerRateManager& operator=(const AudioPlayerRateManager&) = delete;

  float rate() const;
  // Never 0 or negative once set by a change.
  float defaultRate() const;
  // Called after setPlaybackRate wrote the rate; does nothing until set.
  void setRateChangedCompletion(Completion completion);
  // Called after the default rate changed; does nothing until set.
  void setDefaultRateChangedCompletion(Completion completion);

  virtual void setPlaybackRate(float rate) = 0;
  // Called right after the engine told the platform player to play.
  virtual void handlePlayPressed() = 0;

 protected:
  AudioPlayerRateManager(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer, float defaultRate, float rate);

  void writeRate(float rate);
  void writeDefaultRate(float rate);
  // The completions run with no lock held: they call back into the engine.
  void rateChanged() const;
  void defaultRateChanged() const;

  const std::shared_ptr<ltv::media::QueuePlayer> audioPlayer_;

 private:
  // Runs the completion stored in `which`, read under the lock and called outside it.
  void callCompletion(const Completion AudioPlayerRateManager::*which) const;

  mutable std::mutex mutex_;
  float defaultRate_;
  float rate_;
  Completion rateChangedCompletion_;
  Completion defaultRateChangedCompletion_;
};

// The defaulted manager from platform version 16 on, else the legacy one.
std::shared_ptr<AudioPlayerRateManager> makeAudioPlayerRateManager(std::shared_ptr<ltv::media::QueuePlayer> audioPlayer,
                                                                   float defaultRate);
