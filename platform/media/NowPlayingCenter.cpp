#include "platform/media/NowPlayingCenter.hpp"

namespace ltv::media {

std::optional<NowPlayingDictionary> NowPlayingCenter::nowPlayingInfo() const {
  std::lock_guard lock(mutex_);
  return info_;
}

NowPlayingCenter::Publication NowPlayingCenter::publication() const {
  std::lock_guard lock(mutex_);
  return {info_, publishedAt_};
}

void NowPlayingCenter::setNowPlayingInfo(std::optional<NowPlayingDictionary> info) {
  {
    std::lock_guard lock(mutex_);
    info_ = info;
    publishedAt_ = dispatch::Clock::current().now();
  }
  observers_.notify(info);
}

Observation NowPlayingCenter::observe(std::function<void(const std::optional<NowPlayingDictionary>&)> observer) {
  return observers_.add(std::move(observer));
}

}  // namespace ltv::media
