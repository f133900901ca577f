/*
 * Holds one queue item's status, failure text and forward-buffer duration behind a single mutex.
 * setStatus records a change under that mutex and then tells the status observers outside it, and
 * only when the status differs from the one it replaces.
 */
#include "platform/media/PlayerItem.hpp"

namespace ltv::media {

PlayerItem::PlayerItem(UrlAsset asset) : asset_(std::move(asset)) {}

ItemStatus PlayerItem::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<std::string> PlayerItem::errorDescription() const {
  std::lock_guard lock(mutex_);
  return errorDescription_;
}

Observation PlayerItem::observeStatus(std::function<void(ItemStatus, ItemStatus)> observer) {
  return statusObservers_.add(std::move(observer));
}

double PlayerItem::preferredForwardBufferDuration() const {
  std::lock_guard lock(mutex_);
  return preferredForwardBufferDuration_;
}

void PlayerItem::setPreferredForwardBufferDuration(double seconds) {
  std::lock_guard lock(mutex_);
  preferredForwardBufferDuration_ = seconds;
}

void PlayerItem::setStatus(ItemStatus status, std::optional<std::string> errorDescription) {
  ItemStatus before;
  {
    std::lock_guard lock(mutex_);
    before = status_;
    status_ = status;
    // Any status other than failed clears the description, so errorDescription() has a value only
    // while the status is failed.
    errorDescription_ = status == ItemStatus::failed ? std::move(errorDescription) : std::nullopt;
  }
  // Observers run after the lock is released, so they may call status() without deadlocking. They
  // get the new status first, then the old one.
  if (before != status) statusObservers_.notify(status, before);
}

}  // namespace ltv::media
