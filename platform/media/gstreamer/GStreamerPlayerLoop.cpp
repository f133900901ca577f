// The player's GLib loop thread: the bus, tasks posted by the commands and the position timer.
// Nothing here runs on a timer while no time observer waits for playback to move.

#include <algorithm>
#include <cmath>
#include <utility>

#include <pthread.h>

#include "platform/media/GLibTasks.hpp"
#include "platform/media/gstreamer/GStreamerPlayer.hpp"

namespace ltv::media::gstreamer {

void Player::startLoop() {
  GstBus* bus = gst_element_get_bus(playbin_);
  GSource* watch = gst_bus_create_watch(bus);
  GstBusFunc onMessage = +[](GstBus*, GstMessage* message, gpointer self) -> gboolean {
    return static_cast<Player*>(self)->handleBusMessage(message);
  };
  g_source_set_callback(watch, G_SOURCE_FUNC(onMessage), this, nullptr);
  g_source_attach(watch, context_);
  g_source_unref(watch);
  gst_object_unref(bus);

  // The thread keeps the player alive until its loop has stopped and the pipeline is down.
  thread_ = std::thread([self = shared_from_this()] {
    pthread_setname_np(pthread_self(), "ltv-player");
    g_main_context_push_thread_default(self->context_);
    g_main_loop_run(self->loop_);
    for (GSource* timer : {self->positionTimer_, self->stallTimer_}) {
      if (!timer) continue;
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    {
      std::lock_guard lock(self->mutex_);
      self->streamRestarts_ = true;  // a drained stream that waits to hand over lets go
      self->phaseChanged_.notify_all();
    }
    gst_element_set_state(self->playbin_, GST_STATE_NULL);
    g_main_context_pop_thread_default(self->context_);
  });
}

void Player::shutdown() {
  calls_.invalidate();
  // Through the loop itself: a quit before the loop has started running would be lost.
  post([this] { g_main_loop_quit(loop_); });
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // released from one of its own callbacks: it ends once that returns
  else if (thread_.joinable()) thread_.join();
}

// As soon as the bus messages before it: a command is not left waiting behind a busy stream.
void Player::post(std::function<void()> task) { postToContext(context_, std::move(task), G_PRIORITY_DEFAULT); }

// Every bus message the player acts on passes here.
bool Player::handleBusMessage(GstMessage* message) {
  Events events;
  bool settle = false;  // bring the pipeline to what the commands ask for, afterwards
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE: {
      const auto duration = queryDuration();
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::loading) itemLoaded(duration, events);
      else if (phase_ == Phase::seeking) seekDone(events);
      settle = true;
      break;
    }
    case GST_MESSAGE_ERROR: failed(message, events); break;
    case GST_MESSAGE_ELEMENT:
      if (const GstStructure* structure = gst_message_get_structure(message);
          structure && gst_structure_has_name(structure, "http-headers"))
        sourceAnswered(structure);
      break;
    case GST_MESSAGE_STREAM_START: {
      std::lock_guard lock(mutex_);
      nextItemStarted(events);
      settle = true;
      break;
    }
    case GST_MESSAGE_EOS: {
      const auto duration = queryDuration();
      std::lock_guard lock(mutex_);
      queueEnded(duration, events);
      settle = true;
      break;
    }
    case GST_MESSAGE_BUFFERING: {
      gint percent = 100;
      gst_message_parse_buffering(message, &percent);
      std::lock_guard lock(mutex_);
      buffering_ = percent < 100;
      settle = true;
      break;
    }
    case GST_MESSAGE_DURATION_CHANGED: {
      const auto duration = queryDuration();
      std::lock_guard lock(mutex_);
      duration_ = duration.value_or(0);
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      GstState pending = GST_STATE_VOID_PENDING;
      gst_message_parse_state_changed(message, nullptr, nullptr, &pending);
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(playbin_) && pending == GST_STATE_VOID_PENDING)
        settle = std::exchange(pipelineStateWaits_, false);
      break;
    }
    case GST_MESSAGE_REQUEST_STATE: {
      GstState state = GST_STATE_VOID_PENDING;
      gst_message_parse_request_state(message, &state);
      events.push_back([this, play = state == GST_STATE_PLAYING] { soundServerRequest(play); });
      break;
    }
    default: break;
  }
  run(events);
  if (settle) reconcile();
  return G_SOURCE_CONTINUE;
}

// Wakes the loop when the next time an observer waits for is due, only while playback moves.
void Player::armPositionTimer() {
  const auto moving = [this] { return loaded_ && phase_ == Phase::idle && pipelineState_ == GST_STATE_PLAYING; };
  bool asks = false;
  {
    std::lock_guard lock(mutex_);
    asks = moving();
  }
  // Counted from where playback is now: a command re-arms the timer long after the last poll.
  const auto position = asks ? queryPosition() : std::nullopt;
  std::optional<double> wait;
  {
    std::lock_guard lock(mutex_);
    if (moving()) {
      const double rate = appliedRate_ > 0 ? appliedRate_.load() : 1;
      const double now = std::max(lastPosition_, position ? currentItemPosition(*position).value_or(0) : 0);
      if (auto next = timeObservers_.nextTimeAfter(lastPosition_)) wait = std::max(0.0, *next - now) / rate;
      // Soon after a change of item, so that its start is told apart from the old item's end.
      if (previousItemPosition_) wait = std::min(wait.value_or(kTurnCheckSeconds), kTurnCheckSeconds);
    }
  }
  if (positionTimer_) {
    g_source_destroy(positionTimer_);
    g_source_unref(positionTimer_);
    positionTimer_ = nullptr;
  }
  if (!wait) return;
  // A little late rather than early: the time must have passed when the timer fires.
  const guint milliseconds = guint(std::clamp(std::ceil(*wait * 1000) + 2, 5.0, 3600e3));
  positionTimer_ = g_timeout_source_new(milliseconds);
  g_source_set_callback(
      positionTimer_,
      +[](gpointer self) -> gboolean {
        static_cast<Player*>(self)->pollPosition();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(positionTimer_, context_);
}

void Player::pollPosition() {
  Events events;
  bool stopped = false;
  if (auto position = queryPosition()) {
    std::lock_guard lock(mutex_);
    if (loaded_ && phase_ == Phase::idle) {
      // Only forward: a query may answer a hair behind the one before.
      if (auto time = currentItemPosition(*position); time && *time > lastPosition_) stopped = playedTo(*time, events);
    }
  }
  // The pipeline pauses here and now, before anyone hears of it (reconcile arms the timer too).
  if (stopped) reconcile();
  else armPositionTimer();
  run(events);
}

bool Player::playedTo(double time, Events& events) {
  const bool stops = rate_ > 0 && timeObservers_.firstPauseIn(lastPosition_, time);
  if (stops) {
    rate_ = 0;
    events.push_back([this] { rateObservers_.notify(0); });
  }
  timeObservers_.advanced(lastPosition_, time);
  lastPosition_ = time;
  return stops;
}

}  // namespace ltv::media::gstreamer
