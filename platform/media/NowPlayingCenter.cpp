/*
 * Stores the now-playing dictionary with the clock time it was set, under a mutex. Observers are
 * told of each new publication.
 */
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
  // One timestamp serves both the stored state and what observers receive.
  Publication published{std::move(info), dispatch::Clock::current().now()};
  {
    std::lock_guard lock(mutex_);
    info_ = published.info;
    publishedAt_ = published.at;
  }
  // Observers are notified after the lock is released, so an observer may read the centre back.
  observers_.notify(published);
}

Observation NowPlayingCenter::observe(std::function<void(const Publication&)> observer) {
  return observers_.add(std::move(observer));
}

}  // namespace ltv::media
