#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/media/gstreamer/AudioSink.hpp"
#include "platform/media/gstreamer/FailureText.hpp"
#include "platform/media/gstreamer/GStreamerDecoderRanks.hpp"
#include "platform/media/gstreamer/GStreamerPlayer.hpp"
#include "platform/media/gstreamer/HttpSource.hpp"

namespace ltv::media {

GStreamerPlayerSettings GStreamerPlayerSettings::fromEnvironment() {
  GStreamerPlayerSettings settings;
  if (const char* sink = std::getenv("LTV_AUDIO_SINK"); sink && *sink) settings.audioSink = sink;
  return settings;
}

namespace gstreamer {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPositionJitter = 0.1;  // seconds a query may answer behind the one before
// Around a change of item, a position within this much of the old item's end is the old item's.
constexpr double kTurnMargin = 0.5;
constexpr int kPlayFlagAudio = 1 << 1;
constexpr int kPlayFlagSoftVolume = 1 << 4;

void initializeGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    chooseHttpLibrary();
    gst_init(nullptr, nullptr);
    preferLightDecoders();
  });
}

}  // namespace

Player::Player(const GStreamerPlayerSettings& settings)
    : audioSink_(settings.audioSink),
      audioSession_(settings.audioSession),
      notificationQueue_(settings.notificationQueue ? *settings.notificationQueue : dispatch::MainRunLoop::shared()),
      stallLimit_(settings.stallLimit) {
  initializeGStreamer();
  playbin_ = gst_element_factory_make("playbin", nullptr);
  GstElement* scaletempo = gst_element_factory_make("scaletempo", nullptr);
  if (!playbin_ || !scaletempo) throw std::runtime_error("GStreamer's playbin and scaletempo are needed to play");
  gst_object_ref_sink(playbin_);
  rateCarrier_ = std::make_unique<RateCarrier>(scaletempo, playbin_, &appliedRate_);
  g_object_set(playbin_, "audio-filter", scaletempo, "audio-sink", makeAudioSink(audioSink_), "flags",
               kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
}

Player::~Player() {
  if (playbin_) gst_object_unref(playbin_);
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void Player::start() {
  g_signal_connect(playbin_, "about-to-finish", G_CALLBACK(+[](GstElement*, gpointer self) {
                     static_cast<Player*>(self)->aboutToFinish();
                   }), this);
  g_signal_connect(playbin_, "source-setup", G_CALLBACK(+[](GstElement*, GstElement* source, gpointer self) {
                     static_cast<Player*>(self)->sourceSetup(source);
                   }), this);
  // A call that the sound server tells no sink about is handled as its request, on the loop.
  if (audioSession_)
    calls_ = audioSession_->observeCalls([weak = weak_from_this()](bool ongoing) {
      if (auto self = weak.lock()) self->post([self = self.get(), ongoing] { self->soundServerRequest(!ongoing); });
    });
  startLoop();
}

void Player::currentItemChanged(Events& events) {
  auto current = queue_.empty() ? nullptr : queue_.front();
  events.push_back([this, current] { currentItemObservers_.notify(current); });
}

std::string Player::urlOf(const std::shared_ptr<PlayerItem>& item) const {
  return item == redirectedItem_ ? redirectedUrl_ : item->asset().url;
}

std::vector<std::shared_ptr<PlayerItem>> Player::items() const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

std::shared_ptr<PlayerItem> Player::currentItem() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() ? nullptr : queue_.front();
}

void Player::insert(std::shared_ptr<PlayerItem> item, const std::shared_ptr<PlayerItem>& after) {
  if (!item) return;
  Events events;
  {
    std::lock_guard lock(mutex_);
    auto place = std::find(queue_.begin(), queue_.end(), after);
    queue_.insert(place == queue_.end() ? queue_.end() : place + 1, std::move(item));
    if (queue_.size() == 1) currentItemChanged(events);
  }
  run(events);
  schedule();
}

void Player::removeAllItems() {
  Events events;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    queue_.clear();
    currentItemChanged(events);
  }
  run(events);
  schedule();
}

void Player::replaceCurrentItem(std::shared_ptr<PlayerItem> item) {
  Events events;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) queue_.pop_front();
    if (item) queue_.push_front(std::move(item));
    currentItemChanged(events);
  }
  run(events);
  schedule();
}

float Player::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

void Player::setRate(float rate) {
  {
    std::lock_guard lock(mutex_);
    if (rate > 0) interruptedBySoundServer_ = false;
    if (rate == rate_) return;
    rate_ = rate;
  }
  rateObservers_.notify(rate);
  schedule();
}

float Player::defaultRate() const {
  std::lock_guard lock(mutex_);
  return defaultRate_;
}

void Player::setDefaultRate(float rate) {
  std::lock_guard lock(mutex_);
  defaultRate_ = rate;
}

float Player::volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

void Player::setVolume(float volume) {
  volume = std::clamp(volume, 0.0f, 1.0f);
  {
    std::lock_guard lock(mutex_);
    volume_ = volume;
  }
  g_object_set(playbin_, "volume", double(volume), nullptr);
}

bool Player::automaticallyWaitsToMinimizeStalling() const {
  std::lock_guard lock(mutex_);
  return waitsToMinimizeStalling_;
}

void Player::setAutomaticallyWaitsToMinimizeStalling(bool waits) {
  {
    std::lock_guard lock(mutex_);
    waitsToMinimizeStalling_ = waits;
  }
  schedule();
}

TimeObserverToken Player::addPeriodicTimeObserver(double interval, dispatch::Executor& queue,
                                                  std::function<void(double)> observer) {
  auto token = timeObservers_.addPeriodic(interval, queue, std::move(observer));
  schedule();  // the position timer follows what the observers wait for
  return token;
}

TimeObserverToken Player::addBoundaryTimeObserver(std::vector<double> times, dispatch::Executor& queue,
                                                  std::function<void()> observer) {
  auto token = timeObservers_.addBoundary(std::move(times), queue, std::move(observer));
  schedule();
  return token;
}

TimeObserverToken Player::addPausingBoundaryTimeObserver(std::vector<double> times, dispatch::Executor& queue,
                                                         std::function<void()> observer) {
  auto token = timeObservers_.addBoundary(std::move(times), queue, std::move(observer), true);
  schedule();
  return token;
}

void Player::removeTimeObserver(TimeObserverToken token) {
  timeObservers_.remove(token);
  schedule();
}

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

// The time belongs to the item that is current when it is read: the change of item and of the
// item that the pipeline's position counts for happen in one step under the lock.
double Player::currentTime() const {
  for (;;) {
    std::shared_ptr<PlayerItem> item;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return kNaN;
      if (requestedSeek_) return requestedSeek_->time;
      if (queue_.front() != loaded_ || phase_ == Phase::loading || phase_ == Phase::failed) return kNaN;
      if (phase_ == Phase::seeking) return seekTarget_;
      item = loaded_;
    }
    // Outside the lock: a streaming thread may wait for it while holding what the query needs.
    const auto position = queryPosition();
    std::lock_guard lock(mutex_);
    if (loaded_ != item || phase_ != Phase::idle || requestedSeek_) continue;  // changed meanwhile
    if (!position) return lastAnswered_;
    return currentItemPosition(*position).value_or(lastAnswered_);
  }
}

void Player::seek(double time, SeekTolerance tolerance, SeekCompletion completion) {
  std::optional<SeekRequest> replaced;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      if (completion) post([completion] { completion(false); });
      return;
    }
    replaced = std::exchange(requestedSeek_, SeekRequest{std::max(0.0, time), tolerance, std::move(completion), false});
  }
  if (replaced && replaced->completion) post([completion = std::move(replaced->completion)] { completion(false); });
  schedule();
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

void Player::reconcile() {
  Events events;
  std::shared_ptr<PlayerItem> load;
  std::string url;
  bool reload = false, playAtOnce = false;
  bool rateAfterHandover = false;  // where the current item plays is asked outside the lock
  {
    std::lock_guard lock(mutex_);
    rateAfterHandover = handedOver_ && seekWaits() && !requestedSeek_;
  }
  const auto position = rateAfterHandover ? queryPosition() : std::nullopt;
  {
    std::lock_guard lock(mutex_);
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
    if (desired != loaded_) {
      reload = true;
      load = desired;
      loaded_ = desired;
      handedOver_ = nullptr;
      sourceItem_ = desired;
      redirect_.reset();
      if (desired != redirectedItem_) {
        redirectedItem_ = nullptr;
        redirects_ = 0;
      }
      if (desired) url = urlOf(desired);
      setPhase(desired ? Phase::loading : Phase::idle);
      if (auto seek = std::exchange(activeSeek_, nullptr)) events.push_back([seek] { seek(false); });
      appliedRate_ = 1;
      buffering_ = false;
      lastPosition_ = 0;
      lastAnswered_ = 0;
      duration_ = 0;
      previousItemPosition_.reset();
      // Nothing to do between preroll and playing: the pipeline goes there in one step.
      playAtOnce = rate_ == 1 && !requestedSeek_;
      streamRestarts_ = true;
    }
  }
  if (reload) {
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
    if (load) {
      const double buffer = load->preferredForwardBufferDuration();
      g_object_set(playbin_, "uri", url.c_str(), "buffer-duration", gint64(buffer > 0 ? buffer * GST_SECOND : -1),
                   "volume", double(volume()), nullptr);
      setPipelineState(playAtOnce ? GST_STATE_PLAYING : GST_STATE_PAUSED);
      if (playAtOnce) timeObservers_.jumped(0);
    } else {
      setPipelineState(GST_STATE_NULL);
    }
  }

  std::optional<SeekRequest> seek;
  double seekRate = 1;
  GstState wanted = GST_STATE_VOID_PENDING;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::failed) {
      if (auto dropped = std::exchange(requestedSeek_, std::nullopt); dropped && dropped->completion)
        events.push_back([completion = dropped->completion] { completion(false); });
    } else if (loaded_ && phase_ != Phase::loading) {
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
    }
  }
  if (seek) {
    if (seek->fromCurrentPosition) {
      const auto position = queryPosition();
      std::lock_guard lock(mutex_);
      if (position) seek->time = currentItemPosition(*position).value_or(lastAnswered_);
    }
    {
      std::lock_guard lock(mutex_);
      seekTarget_ = seek->time;
    }
    sourceActivity_.restarted();
    restartStallWatch();
    auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH |
                              (seek->tolerance.isZero() ? GST_SEEK_FLAG_ACCURATE : GST_SEEK_FLAG_KEY_UNIT));
    const bool sent = gst_element_seek(playbin_, seekRate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                                       gint64(seek->time * GST_SECOND), GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
    std::lock_guard lock(mutex_);
    streamRestarts_ = false;
    if (!sent) {
      setPhase(Phase::idle);
      if (auto failed = std::exchange(activeSeek_, nullptr)) events.push_back([failed] { failed(false); });
    }
  }
  if (wanted != GST_STATE_VOID_PENDING) {
    const bool wasPlaying = pipelineState_ == GST_STATE_PLAYING;
    setPipelineState(wanted);
    if (wasPlaying != (pipelineState_ == GST_STATE_PLAYING)) timeObservers_.jumped(currentTime());
  }
  run(events);
  armPositionTimer();
  armStallWatch();
}

std::optional<double> Player::queryDuration() const {
  gint64 duration = 0;
  if (!gst_element_query_duration(playbin_, GST_FORMAT_TIME, &duration) || duration <= 0) return std::nullopt;
  return double(duration) / GST_SECOND;
}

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
  if (const double end = std::max(duration_, duration.value_or(0)); loaded_ && phase_ == Phase::idle && end > lastPosition_)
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
  if (description) events.push_back([item = loaded_, description] { item->setStatus(ItemStatus::failed, description); });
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
  if (fromHttpSource && !withStatus && sourceActivity_.delivered.load())
    trouble = SourceTrouble::closedEarly;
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

// As the platform does for an interruption: the player pauses by itself and the audio session
// tells; only an interruption of playback is told, so only that one ends with resuming.
void Player::soundServerRequest(bool play) {
  {
    std::lock_guard lock(mutex_);
    if (play ? !std::exchange(interruptedBySoundServer_, false) : rate_ <= 0) return;
  }
  if (!play) {
    pause();
    std::lock_guard lock(mutex_);
    interruptedBySoundServer_ = true;
  }
  if (!audioSession_) return;
  notificationQueue_.async([session = audioSession_, play] {
    if (play)
      session->postInterruption(AudioSession::interruptionEnded, AudioSession::shouldResume);
    else
      session->postInterruption(AudioSession::interruptionBegan);
  });
}

void Player::setPhase(Phase phase) {
  phase_ = phase;
  phaseChanged_.notify_all();
}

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

}  // namespace gstreamer

std::shared_ptr<QueuePlayer> makeGStreamerQueuePlayer(GStreamerPlayerSettings settings) {
  auto player = std::make_shared<gstreamer::Player>(settings);
  player->start();
  // The last holder outside stops the loop; the loop thread lets the player go after that.
  return std::shared_ptr<QueuePlayer>(player.get(), [player](QueuePlayer*) mutable {
    player->shutdown();
    player.reset();
  });
}

}  // namespace ltv::media
