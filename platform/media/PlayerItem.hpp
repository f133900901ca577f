#pragma once

// One entry of a queue player: an asset, its load status and the forward buffer it asks for.
// Items are compared by identity (the shared pointer), as the engine finds them in its list.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/media/Observation.hpp"
#include "platform/media/UrlAsset.hpp"

namespace ltv::media {

enum class ItemStatus { unknown, readyToPlay, failed };

class PlayerItem {
 public:
  explicit PlayerItem(UrlAsset asset);
  PlayerItem(const PlayerItem&) = delete;
  PlayerItem& operator=(const PlayerItem&) = delete;

  const UrlAsset& asset() const { return asset_; }

  ItemStatus status() const;
  // The description of the load failure; set when the status is failed.
  std::optional<std::string> errorDescription() const;
  // Called on the thread that changed the status, with the new and the old status; not called
  // for the status the item had when the observation began.
  Observation observeStatus(std::function<void(ItemStatus now, ItemStatus before)> observer);

  // Seconds of media to keep loaded ahead of the play position; 0 leaves it to the player.
  double preferredForwardBufferDuration() const;
  void setPreferredForwardBufferDuration(double seconds);

  // For the queue player that plays the item: a change to the same status notifies nobody.
  void setStatus(ItemStatus status, std::optional<std::string> errorDescription = std::nullopt);

 private:
  const UrlAsset asset_;
  mutable std::mutex mutex_;
  ItemStatus status_ = ItemStatus::unknown;
  std::optional<std::string> errorDescription_;
  double preferredForwardBufferDuration_ = 0;
  ObserverList<ItemStatus, ItemStatus> statusObservers_;
};

}  // namespace ltv::media
