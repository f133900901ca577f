// The hand-over of the next item to playbin before the current one ends, and the set-up of the
// source playbin makes for an item.

#include <chrono>
#include <mutex>

#include "platform/media/gstreamer/GStreamerPlayer.hpp"

namespace ltv::media::gstreamer {

// Playbin switches to the next item's stream as this returns. Made while the pipeline is on its
// way between states (the preroll after a load or a flushing seek, the step to playing after
// it), the switch leaves the pipeline prerolling over and over: the handover waits until it plays
// steadily. None while a seek or a reload is asked for or on its way: it ends this stream, and
// the stream it starts drains again, so the next item goes over then. A stream that drained
// while paused for longer than the patience hands nothing over: the next item loads at the end.
void Player::aboutToFinish() {
  std::shared_ptr<PlayerItem> drained, next;
  std::string url;
  {
    std::lock_guard lock(mutex_);
    drained = loaded_;
  }
  const auto deadline = std::chrono::steady_clock::now() + kHandoverPatience;
  for (;;) {
    GstState state = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    const bool playsSteadily = gst_element_get_state(playbin_, &state, &pending, 0) == GST_STATE_CHANGE_SUCCESS &&
                               state == GST_STATE_PLAYING && pending == GST_STATE_VOID_PENDING;
    std::unique_lock lock(mutex_);
    if (loaded_ != drained || streamRestarts_ || phase_ == Phase::failed || handedOver_ || queue_.size() < 2 ||
        queue_.front() != loaded_ || std::chrono::steady_clock::now() > deadline)
      return;
    if (playsSteadily && phase_ == Phase::idle && !seekWaits()) {
      next = handedOver_ = sourceItem_ = queue_[1];
      url = urlOf(next);
      break;
    }
    phaseChanged_.wait_for(lock, kHandoverLook);
  }
  g_object_set(playbin_, "uri", url.c_str(), nullptr);
  // The position still answers for this item alone: a later answer from the next one's start
  // must be told apart from it.
  post([this] {
    if (auto position = queryPosition()) {
      std::lock_guard lock(mutex_);
      if (handedOver_) lastAnswered_ = std::max(lastAnswered_, *position);
    }
  });
}

void Player::sourceSetup(GstElement* source) {
  std::shared_ptr<PlayerItem> item;
  {
    std::lock_guard lock(mutex_);
    item = sourceItem_;
  }
  if (item) configureHttpSource(source, item->asset(), &sourceActivity_, stallLimit_);
}

}  // namespace ltv::media::gstreamer
