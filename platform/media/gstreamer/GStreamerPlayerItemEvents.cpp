// What the pipeline tells of the items it plays: loaded, sought, the next one started, the end
// of the queue, failures and the redirects that end a source.

#include <string>
#include <utility>

#include "platform/media/gstreamer/FailureText.hpp"
#include "platform/media/gstreamer/GStreamerPlayer.hpp"

namespace ltv::media::gstreamer {

void Player::itemLoaded(std::optional<double> duration, Events& events) {
  setPhase(Phase::idle);
  events.push_back([item = loaded_] { item->setStatus(ItemStatus::readyToPlay); });
  if (duration) duration_ = *duration;
}

void Player::seekDone(Events& events) {
  setPhase(Phase::idle);
  lastPosition_ = seekTarget_;
  lastAnswered_ = seekTarget_;
  previousItemPosition_.reset();
  if (auto done = std::exchange(activeSeek_, nullptr)) events.push_back([done] { done(true); });
  timeObservers_.jumped(seekTarget_);
}

// The next item really started: it is the current one from now on, its stream at the rate the
// old one had (see RateCarrier).
void Player::nextItemStarted(Events& events) {
  if (!handedOver_) return;
  // The old item played to its end, which its observers learn before the new item begins.
  if (duration_ > lastPosition_) playedTo(duration_, events);
  const double previousEnd = std::max(lastAnswered_, duration_);
  if (!queue_.empty() && queue_.front() == loaded_) queue_.pop_front();
  loaded_ = std::exchange(handedOver_, nullptr);
  previousItemPosition_.reset();
  if (previousEnd > 0) previousItemPosition_ = previousEnd;
  lastAnswered_ = 0;
  lastPosition_ = 0;
  duration_ = 0;
  currentItemChanged(events);
  events.push_back([item = loaded_] { item->setStatus(ItemStatus::readyToPlay); });
}

void Player::queueEnded(std::optional<double> duration, Events& events) {
  // The item played to its end, which its observers learn also when the end came before the
  // next poll (a handed-over item's duration may be known only now).
  if (const double end = std::max(duration_, duration.value_or(0));
      loaded_ && phase_ == Phase::idle && end > lastPosition_)
    playedTo(end, events);
  if (!queue_.empty() && queue_.front() == loaded_) queue_.pop_front();
  loaded_ = nullptr;
  handedOver_ = nullptr;
  setPhase(Phase::idle);
  currentItemChanged(events);
  if (queue_.empty() && rate_ != 0) {
    rate_ = 0;
    events.push_back([this] { rateObservers_.notify(0); });
  }
}

void Player::failLoaded(std::optional<std::string> description, Events& events) {
  setPhase(Phase::failed);
  if (auto seek = std::exchange(activeSeek_, nullptr)) events.push_back([seek] { seek(false); });
  if (auto seek = std::exchange(requestedSeek_, std::nullopt); seek && seek->completion)
    events.push_back([completion = seek->completion] { completion(false); });
  if (description)
    events.push_back([item = loaded_, description] { item->setStatus(ItemStatus::failed, description); });
  events.push_back([this] { setPipelineState(GST_STATE_NULL); });
}

void Player::failStream(std::optional<std::string> description, Events& events) {
  if (handedOver_) {
    // The next item failed while the current one played out.
    if (!queue_.empty() && queue_.front() == loaded_) queue_.pop_front();
    loaded_ = std::exchange(handedOver_, nullptr);
    currentItemChanged(events);
  }
  failLoaded(std::move(description), events);
}

void Player::failed(GstMessage* message, Events& events) {
  {
    std::lock_guard lock(mutex_);
    if (!loaded_ || phase_ == Phase::failed) return;
  }
  const GstStructure* details = nullptr;
  guint status = 0;
  gst_message_parse_error_details(message, &details);
  const bool withStatus = details && gst_structure_get_uint(details, "http-status-code", &status);
  if (withStatus && status >= 300 && status <= 399 && followRedirect(events)) return;

  GObject* origin = G_OBJECT(GST_MESSAGE_SRC(message));
  const bool fromHttpSource = origin && g_object_class_find_property(G_OBJECT_GET_CLASS(origin), "automatic-redirect");
  auto trouble = SourceTrouble::none;
  // A source cut off by its server asks once for the rest; when that too brings nothing, it ends
  // with an error that names no cause.
  if (fromHttpSource && !withStatus && sourceActivity_.delivered.load()) trouble = SourceTrouble::closedEarly;
  // The HTTP library does not always say why no connection came about: trying one tells.
  const bool unconnected = fromHttpSource && trouble == SourceTrouble::none && (!withStatus || status < 100);
  std::lock_guard lock(mutex_);
  if (!unconnected) {
    failStream(describeFailure(message, trouble), events);
    return;
  }
  failStream(std::nullopt, events);
  diagnoseConnection(urlOf(loaded_), [item = loaded_](const std::string& cause) {
    item->setStatus(ItemStatus::failed, "Could not connect to the server" + (cause.empty() ? "" : ": " + cause));
  });
}

void Player::sourceAnswered(const GstStructure* httpHeaders) {
  auto target = redirectTarget(httpHeaders);
  if (!target) return;
  const gchar* asked = gst_structure_get_string(httpHeaders, "uri");
  std::lock_guard lock(mutex_);
  auto item = handedOver_ && asked && urlOf(handedOver_) == asked ? handedOver_ : loaded_;
  if (item) redirect_ = Redirect{item, *target};
}

// A redirect answer ends the source with an error: the item is loaded again from the new URL,
// with its header fields only when that is the item's own origin (see sourceSetup). True when
// the error is taken care of.
bool Player::followRedirect(Events& events) {
  {
    std::lock_guard lock(mutex_);
    if (!redirect_ || (redirect_->item != loaded_ && redirect_->item != handedOver_)) return false;
    auto redirect = *std::exchange(redirect_, std::nullopt);
    if (redirect.item == redirectedItem_) {
      ++redirects_;
    } else {
      redirectedItem_ = redirect.item;
      redirects_ = 1;
    }
    if (redirect.item == handedOver_) {
      // The next item's server sent it elsewhere: it becomes current and loads from there.
      if (!queue_.empty() && queue_.front() == loaded_) queue_.pop_front();
      loaded_ = std::exchange(handedOver_, nullptr);
      currentItemChanged(events);
    }
    if (redirects_ > kMaxRedirects) {
      failLoaded("Too many redirects (more than " + std::to_string(kMaxRedirects) + ")", events);
      return true;
    }
    if (!isHttpUrl(redirect.to)) {
      failLoaded("The server redirected to a location that is not HTTP", events);
      return true;
    }
    redirectedUrl_ = redirect.to;
    // Where playback was, or was going, it goes on after the reload.
    if (!requestedSeek_ && phase_ == Phase::seeking)
      requestedSeek_ = SeekRequest{seekTarget_, SeekTolerance::zero(), std::exchange(activeSeek_, nullptr)};
    else if (!requestedSeek_ && phase_ == Phase::idle && lastAnswered_ > 0)
      requestedSeek_ = SeekRequest{lastAnswered_, SeekTolerance::zero(), nullptr};
    loaded_ = nullptr;
  }
  events.push_back([this] { reconcile(); });
  return true;
}

}  // namespace ltv::media::gstreamer
