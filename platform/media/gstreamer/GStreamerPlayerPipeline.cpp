// The pipeline: what it is asked to play, where and at what rate (loads, seeks, the state it is
// brought to), and where it plays.

#include <algorithm>
#include <utility>

#include "platform/media/gstreamer/GStreamerPlayer.hpp"

namespace ltv::media::gstreamer {

namespace {

constexpr double kPositionJitter = 0.1;  // seconds a query may answer behind the one before
// Around a change of item, a position within this much of the old item's end is the old item's.
constexpr double kTurnMargin = 0.5;

}  // namespace

std::optional<double> Player::queryPosition() const {
  gint64 position = 0;
  if (!gst_element_query_position(playbin_, GST_FORMAT_TIME, &position) || position < 0) return std::nullopt;
  return double(position) / GST_SECOND;
}

std::optional<double> Player::currentItemPosition(double answered) const {
  if (handedOver_) {
    // The next item's start may reach the sink before its stream start reaches us.
    if (answered < lastAnswered_ - kPositionJitter) return std::nullopt;
  } else if (previousItemPosition_) {
    // Half of a short item: its end, as the sink still answers it, stays apart from a start.
    if (answered > *previousItemPosition_ - std::min(kTurnMargin, *previousItemPosition_ / 2)) return std::nullopt;
    previousItemPosition_.reset();
  }
  lastAnswered_ = std::max(answered, handedOver_ ? lastAnswered_ : 0.0);
  return lastAnswered_;
}

std::optional<double> Player::queryDuration() const {
  gint64 duration = 0;
  if (!gst_element_query_duration(playbin_, GST_FORMAT_TIME, &duration) || duration <= 0) return std::nullopt;
  return double(duration) / GST_SECOND;
}

// Between paused and playing a change waits while the pipeline carries on to playing by itself
// after a preroll (a load straight to playing, a flushing seek while playing): a change asked
// in that moment makes GStreamer drop its own step and leaves the new one pending for good, the
// pipeline stuck in between. The state-changed message that ends the step brings it back here.
void Player::setPipelineState(GstState state) {
  if (state < GST_STATE_PAUSED) {
    pipelineStateWaits_ = false;
  } else if (pipelineState_ >= GST_STATE_PAUSED && state != pipelineState_) {
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(playbin_, &current, &pending, 0) == GST_STATE_CHANGE_ASYNC &&
        current == GST_STATE_PAUSED && pending == GST_STATE_PLAYING) {
      pipelineStateWaits_ = true;
      return;
    }
  }
  if (state == pipelineState_) return;
  pipelineState_ = state;
  gst_element_set_state(playbin_, state);
}

bool Player::seekWaits() const {
  return requestedSeek_ || (phase_ == Phase::idle && rate_ > 0 && rate_ != appliedRate_);
}

// Brings the pipeline to what the commands ask for: the item it plays, where, at what rate, and
// whether it plays or pauses.
void Player::reconcile() {
  Events events;
  loadIfChanged(events);
  double seekRate = 1;
  GstState wanted = GST_STATE_VOID_PENDING;
  std::optional<SeekRequest> seek;
  {
    std::lock_guard lock(mutex_);
    seek = takeSeek(seekRate, wanted, events);
  }
  if (seek) sendSeek(*seek, seekRate, events);
  if (wanted != GST_STATE_VOID_PENDING) {
    const bool wasPlaying = pipelineState_ == GST_STATE_PLAYING;
    setPipelineState(wanted);
    if (wasPlaying != (pipelineState_ == GST_STATE_PLAYING)) timeObservers_.jumped(currentTime());
  }
  run(events);
  armPositionTimer();
  armStallWatch();
}

void Player::loadIfChanged(Events& events) {
  bool rateAfterHandover = false;  // where the current item plays is asked outside the lock
  {
    std::lock_guard lock(mutex_);
    rateAfterHandover = handedOver_ && seekWaits() && !requestedSeek_;
  }
  const auto position = rateAfterHandover ? queryPosition() : std::nullopt;
  std::optional<Load> load;
  {
    std::lock_guard lock(mutex_);
    load = takeLoad(position, events);
  }
  if (load) startLoad(*load);
}

std::optional<Player::Load> Player::takeLoad(std::optional<double> position, Events& events) {
  // Once the next item is handed over, a seek (a rate too) goes to the next item's stream:
  // the current item loads again and the seek waits for it.
  if (handedOver_ && seekWaits()) {
    if (!requestedSeek_) {
      const double time = position ? currentItemPosition(*position).value_or(lastAnswered_) : lastAnswered_;
      requestedSeek_ = SeekRequest{time, SeekTolerance::zero(), nullptr};
    }
    loaded_ = nullptr;
  }
  auto desired = queue_.empty() ? nullptr : queue_.front();
  if (desired == loaded_) return std::nullopt;
  Load load{desired, desired ? urlOf(desired) : std::string(), false};
  loaded_ = desired;
  handedOver_ = nullptr;
  sourceItem_ = desired;
  redirect_.reset();
  if (desired != redirectedItem_) {
    redirectedItem_ = nullptr;
    redirects_ = 0;
  }
  setPhase(desired ? Phase::loading : Phase::idle);
  if (auto seek = std::exchange(activeSeek_, nullptr)) events.push_back([seek] { seek(false); });
  appliedRate_ = 1;
  buffering_ = false;
  lastPosition_ = 0;
  lastAnswered_ = 0;
  duration_ = 0;
  previousItemPosition_.reset();
  // Nothing to do between preroll and playing: the pipeline goes there in one step.
  load.playAtOnce = rate_ == 1 && !requestedSeek_;
  streamRestarts_ = true;
  return load;
}

void Player::startLoad(const Load& load) {
  setPipelineState(GST_STATE_READY);
  rateCarrier_->restart();
  restartStallWatch();
  {
    std::lock_guard lock(mutex_);
    streamRestarts_ = false;
  }
  // What the previous streams still had to say is about them.
  GstBus* bus = gst_element_get_bus(playbin_);
  gst_bus_set_flushing(bus, TRUE);
  gst_bus_set_flushing(bus, FALSE);
  gst_object_unref(bus);
  if (!load.item) {
    setPipelineState(GST_STATE_NULL);
    return;
  }
  const double buffer = load.item->preferredForwardBufferDuration();
  g_object_set(playbin_, "uri", load.url.c_str(), "buffer-duration", gint64(buffer > 0 ? buffer * GST_SECOND : -1),
               "volume", double(volume()), nullptr);
  setPipelineState(load.playAtOnce ? GST_STATE_PLAYING : GST_STATE_PAUSED);
  if (load.playAtOnce) timeObservers_.jumped(0);
}

std::optional<Player::SeekRequest> Player::takeSeek(double& seekRate, GstState& wanted, Events& events) {
  std::optional<SeekRequest> seek;
  if (phase_ == Phase::failed) {
    if (auto dropped = std::exchange(requestedSeek_, std::nullopt); dropped && dropped->completion)
      events.push_back([completion = dropped->completion] { completion(false); });
    return std::nullopt;
  }
  if (!loaded_ || phase_ == Phase::loading) return std::nullopt;
  seekRate = rate_ > 0 ? rate_ : appliedRate_.load();
  if (handedOver_) {
    // Handed over since this pass began: the pass that the seek's command scheduled loads
    // the item again first.
  } else if (requestedSeek_) {
    seek = std::exchange(requestedSeek_, std::nullopt);
  } else if (seekWaits()) {
    // A rate is a seek with that rate at the current position; a loaded stream starts at 1.0.
    seek = SeekRequest{lastAnswered_, SeekTolerance::zero(), nullptr, true};
  }
  if (seek) {
    if (auto previous = std::exchange(activeSeek_, seek->completion)) events.push_back([previous] { previous(false); });
    setPhase(Phase::seeking);
    seekTarget_ = seek->time;
    appliedRate_ = seekRate;
    streamRestarts_ = true;
  }
  wanted = rate_ > 0 && !(waitsToMinimizeStalling_ && buffering_) ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  return seek;
}

void Player::sendSeek(SeekRequest seek, double rate, Events& events) {
  if (seek.fromCurrentPosition) {
    const auto position = queryPosition();
    std::lock_guard lock(mutex_);
    if (position) seek.time = currentItemPosition(*position).value_or(lastAnswered_);
  }
  {
    std::lock_guard lock(mutex_);
    seekTarget_ = seek.time;
  }
  sourceActivity_.restarted();
  restartStallWatch();
  auto flags =
      GstSeekFlags(GST_SEEK_FLAG_FLUSH | (seek.tolerance.isZero() ? GST_SEEK_FLAG_ACCURATE : GST_SEEK_FLAG_KEY_UNIT));
  const bool sent = gst_element_seek(playbin_, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                                     gint64(seek.time * GST_SECOND), GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  std::lock_guard lock(mutex_);
  streamRestarts_ = false;
  if (!sent) {
    setPhase(Phase::idle);
    if (auto failed = std::exchange(activeSeek_, nullptr)) events.push_back([failed] { failed(false); });
  }
}

void Player::setPhase(Phase phase) {
  phase_ = phase;
  phaseChanged_.notify_all();
}

}  // namespace ltv::media::gstreamer
