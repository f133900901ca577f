#pragma once

// An audio session that remembers each call and fails the ones a test asks it to fail.

#include <mutex>
#include <vector>

#include "platform/media/AudioSession.hpp"

namespace ltv::test {

class RecordingAudioSession final : public media::AudioSession {
 public:
  bool failCategory = false;
  bool failActivation = false;  // both setActive(true) and setActive(false)

  bool setCategory(media::AudioSessionCategory category, media::AudioSessionMode mode) override {
    if (failCategory) return false;
    return AudioSession::setCategory(category, mode);
  }
  bool setActive(bool active) override {
    {
      std::lock_guard lock(mutex_);
      activations_.push_back(active);
    }
    if (failActivation) return false;
    return AudioSession::setActive(active);
  }
  // The arguments of every setActive call, in order.
  std::vector<bool> activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> activations_;
};

}  // namespace ltv::test
