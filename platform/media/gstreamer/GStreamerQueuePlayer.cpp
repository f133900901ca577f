#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"

#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gst/gst.h>

#include "platform/media/TimeObserverRegistry.hpp"
#include "platform/media/gstreamer/GStreamerDecoderRanks.hpp"

namespace ltv::media {

GStreamerPlayerSettings GStreamerPlayerSettings::fromEnvironment() {
  GStreamerPlayerSettings settings;
  if (const char* sink = std::getenv("LTV_AUDIO_SINK"); sink && *sink) settings.audioSink = sink;
  return settings;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr guint kPositionPollMilliseconds = 50;
constexpr double kPositionJitter = 0.1;  // seconds a query may answer behind the one before
constexpr int kPlayFlagAudio = 1 << 1;
constexpr int kPlayFlagSoftVolume = 1 << 4;

void initializeGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    preferLightDecoders();
  });
}

std::string hostOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return "";
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return host + ":" + std::to_string(port);
}

GstElement* makeSilentSink() {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", TRUE, nullptr);
  return sink;
}

// autoaudiosink goes to READY with a fake sink of its own when no device answers: then the
// silent sink of our own is used instead, so that the choice is known. Probed once.
bool audioDeviceAnswers() {
  static const bool answers = [] {
    GstElement* probe = gst_element_factory_make("autoaudiosink", nullptr);
    if (!probe) return false;
    gst_object_ref_sink(probe);
    bool found = false;
    if (gst_element_set_state(probe, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      GstIterator* children = gst_bin_iterate_elements(GST_BIN(probe));
      GValue child = G_VALUE_INIT;
      if (gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
        GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&child)));
        found = factory && std::string(GST_OBJECT_NAME(factory)).find("fake") == std::string::npos;
        g_value_reset(&child);
      }
      g_value_unset(&child);
      gst_iterator_free(children);
    }
    gst_element_set_state(probe, GST_STATE_NULL);
    gst_object_unref(probe);
    return found;
  }();
  return answers;
}

// The sound server learns what the stream is: corking by role pauses music for a call.
void tagPulseStream(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string(GST_OBJECT_NAME(factory)) != "pulsesink") return;
  GstStructure* properties = gst_structure_new("properties", "media.role", G_TYPE_STRING, "music", nullptr);
  g_object_set(element, "stream-properties", properties, nullptr);
  gst_structure_free(properties);
}

// Also a pulsesink inside the sink's bin: one that a sink description made, and one that
// autoaudiosink makes later.
void tagPulseStreams(GstElement* sink) {
  tagPulseStream(sink);
  if (!GST_IS_BIN(sink)) return;
  GstIterator* children = gst_bin_iterate_recurse(GST_BIN(sink));
  gst_iterator_foreach(
      children, +[](const GValue* child, gpointer) { tagPulseStream(GST_ELEMENT(g_value_get_object(child))); }, nullptr);
  gst_iterator_free(children);
  g_signal_connect(sink, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) {
                     tagPulseStream(element);
                   }), nullptr);
}

GstElement* makeAudioSink(const std::string& choice) {
  if (choice == "fake") return makeSilentSink();
  if (choice == "auto" || choice.empty())
    return audioDeviceAnswers() ? gst_element_factory_make("autoaudiosink", nullptr) : makeSilentSink();
  GError* error = nullptr;
  GstElement* sink = gst_parse_bin_from_description(choice.c_str(), TRUE, &error);
  if (!sink) {
    std::string why = error ? error->message : "unknown element";
    g_clear_error(&error);
    throw std::invalid_argument("the audio sink \"" + choice + "\" cannot be made: " + why);
  }
  return sink;
}

class Player final : public QueuePlayer, public std::enable_shared_from_this<Player> {
 public:
  explicit Player(const GStreamerPlayerSettings& settings);
  ~Player() override;
  void start();
  void shutdown();

  std::vector<std::shared_ptr<PlayerItem>> items() const override;
  std::shared_ptr<PlayerItem> currentItem() const override;
  void insert(std::shared_ptr<PlayerItem> item, const std::shared_ptr<PlayerItem>& after) override;
  void removeAllItems() override;
  void replaceCurrentItem(std::shared_ptr<PlayerItem> item) override;
  void play() override { setRate(defaultRate()); }
  void pause() override { setRate(0); }
  float rate() const override;
  void setRate(float rate) override;
  float defaultRate() const override;
  void setDefaultRate(float rate) override;
  float volume() const override;
  void setVolume(float volume) override;
  bool automaticallyWaitsToMinimizeStalling() const override;
  void setAutomaticallyWaitsToMinimizeStalling(bool waits) override;
  double currentTime() const override;
  using QueuePlayer::seek;
  void seek(double time, SeekTolerance tolerance, SeekCompletion completion) override;
  TimeObserverToken addPeriodicTimeObserver(double interval, dispatch::Executor& queue,
                                            std::function<void(double)> observer) override {
    return timeObservers_.addPeriodic(interval, queue, std::move(observer));
  }
  TimeObserverToken addBoundaryTimeObserver(std::vector<double> times, dispatch::Executor& queue,
                                            std::function<void()> observer) override {
    return timeObservers_.addBoundary(std::move(times), queue, std::move(observer));
  }
  void removeTimeObserver(TimeObserverToken token) override { timeObservers_.remove(token); }
  Observation observeCurrentItem(std::function<void(const std::shared_ptr<PlayerItem>&)> observer) override {
    return currentItemObservers_.add(std::move(observer));
  }
  Observation observeRate(std::function<void(float)> observer) override { return rateObservers_.add(std::move(observer)); }

 private:
  using Events = std::vector<std::function<void()>>;
  enum class Phase { idle, loading, seeking, failed };
  struct SeekRequest {
    double time;
    SeekTolerance tolerance;
    SeekCompletion completion;
    bool fromCurrentPosition = false;  // a rate change: the time is where playback is then
  };

  static void run(Events& events) {
    for (auto& event : events) event();
  }
  // Runs the task on the loop thread, later (also when called from there).
  void post(std::function<void()> task);
  void schedule() {
    post([this] { reconcile(); });
  }
  void currentItemChanged(Events& events);  // under the lock
  std::optional<double> queryPosition() const;

  // Loop thread.
  void reconcile();
  void setPipelineState(GstState state);
  bool handleBusMessage(GstMessage* message);
  void pollPosition();
  // Streaming threads.
  void aboutToFinish();
  void eventReachedSink(GstEventType type);
  void sourceSetup(GstElement* source);
  // The sound server asked the sink to pause (false) or to play again (true).
  void soundServerRequest(bool play);

  const std::string audioSink_;
  const std::shared_ptr<AudioSession> audioSession_;
  dispatch::Executor& notificationQueue_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GstElement* playbin_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  // What the commands asked for.
  std::deque<std::shared_ptr<PlayerItem>> queue_;
  float rate_ = 0;
  float defaultRate_ = 1;
  float volume_ = 1;
  bool waitsToMinimizeStalling_ = true;
  std::optional<SeekRequest> requestedSeek_;
  bool interruptedBySoundServer_ = false;  // paused for the server; a command to play ends it
  // What the pipeline does; written on the loop thread (and by aboutToFinish).
  std::shared_ptr<PlayerItem> loaded_;
  std::shared_ptr<PlayerItem> handedOver_;  // the next item, given to playbin before the end
  std::shared_ptr<PlayerItem> sourceItem_;  // the item whose source playbin sets up
  Phase phase_ = Phase::idle;
  SeekCompletion activeSeek_;
  double seekTarget_ = 0;
  double appliedRate_ = 1;
  GstState pipelineState_ = GST_STATE_NULL;
  bool buffering_ = false;
  double lastPosition_ = 0;
  bool positionTurnPending_ = false;  // the next item was handed over and has not reached the sink
  bool newStreamAtSink_ = false;       // a stream start reached the sink, its segment not yet
  std::uint64_t positionEpoch_ = 0;    // counts the items whose time reached the sink
  // The previous item's last position, until queries answer with the next item's time.
  std::optional<double> previousItemPosition_;

  TimeObserverRegistry timeObservers_;
  ObserverList<const std::shared_ptr<PlayerItem>&> currentItemObservers_;
  ObserverList<float> rateObservers_;
};

Player::Player(const GStreamerPlayerSettings& settings)
    : audioSink_(settings.audioSink),
      audioSession_(settings.audioSession),
      notificationQueue_(settings.notificationQueue ? *settings.notificationQueue : dispatch::MainRunLoop::shared()) {
  initializeGStreamer();
  playbin_ = gst_element_factory_make("playbin", nullptr);
  GstElement* scaletempo = gst_element_factory_make("scaletempo", nullptr);
  if (!playbin_ || !scaletempo) throw std::runtime_error("GStreamer's playbin and scaletempo are needed to play");
  gst_object_ref_sink(playbin_);
  GstElement* sink = makeAudioSink(audioSink_);
  tagPulseStreams(sink);
  // The sink learns first that the next item has begun: once the segment of the new stream
  // reaches it, the position is the new item's time.
  if (GstPad* sinkPad = gst_element_get_static_pad(sink, "sink")) {
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                      +[](GstPad*, GstPadProbeInfo* info, gpointer self) {
                        static_cast<Player*>(self)->eventReachedSink(GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)));
                        return GST_PAD_PROBE_OK;
                      },
                      this, nullptr);
    gst_object_unref(sinkPad);
  }
  g_object_set(playbin_, "audio-filter", scaletempo, "audio-sink", sink, "flags",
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
  GstBus* bus = gst_element_get_bus(playbin_);
  GSource* watch = gst_bus_create_watch(bus);
  GstBusFunc onMessage = +[](GstBus*, GstMessage* message, gpointer self) -> gboolean {
    return static_cast<Player*>(self)->handleBusMessage(message);
  };
  g_source_set_callback(watch, G_SOURCE_FUNC(onMessage), this, nullptr);
  g_source_attach(watch, context_);
  g_source_unref(watch);
  gst_object_unref(bus);
  GSource* poll = g_timeout_source_new(kPositionPollMilliseconds);
  g_source_set_callback(poll, +[](gpointer self) -> gboolean {
    static_cast<Player*>(self)->pollPosition();
    return G_SOURCE_CONTINUE;
  }, this, nullptr);
  g_source_attach(poll, context_);
  g_source_unref(poll);

  // The thread keeps the player alive until its loop has stopped and the pipeline is down.
  thread_ = std::thread([self = shared_from_this()] {
    g_main_context_push_thread_default(self->context_);
    g_main_loop_run(self->loop_);
    gst_element_set_state(self->playbin_, GST_STATE_NULL);
    g_main_context_pop_thread_default(self->context_);
  });
}

void Player::shutdown() {
  // Through the loop itself: a quit before the loop has started running would be lost.
  post([this] { g_main_loop_quit(loop_); });
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // released from one of its own callbacks: it ends once that returns
  else if (thread_.joinable())
    thread_.join();
}

void Player::post(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void Player::currentItemChanged(Events& events) {
  auto current = queue_.empty() ? nullptr : queue_.front();
  events.push_back([this, current] { currentItemObservers_.notify(current); });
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

std::optional<double> Player::queryPosition() const {
  gint64 position = 0;
  if (!gst_element_query_position(playbin_, GST_FORMAT_TIME, &position) || position < 0) return std::nullopt;
  return double(position) / GST_SECOND;
}

double Player::currentTime() const {
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return kNaN;
    if (requestedSeek_) return requestedSeek_->time;
    if (queue_.front() != loaded_ || phase_ == Phase::loading || phase_ == Phase::failed) return kNaN;
    if (phase_ == Phase::seeking) return seekTarget_;
  }
  // Outside the lock: a streaming thread may wait for it while holding what the query needs.
  if (auto position = queryPosition()) return *position;
  std::lock_guard lock(mutex_);
  return lastPosition_;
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

void Player::setPipelineState(GstState state) {
  if (state == pipelineState_) return;
  pipelineState_ = state;
  gst_element_set_state(playbin_, state);
}

void Player::reconcile() {
  Events events;
  std::shared_ptr<PlayerItem> load;
  bool reload = false, playAtOnce = false;
  {
    std::lock_guard lock(mutex_);
    auto desired = queue_.empty() ? nullptr : queue_.front();
    if (desired != loaded_) {
      reload = true;
      load = desired;
      loaded_ = desired;
      handedOver_ = nullptr;
      sourceItem_ = desired;
      phase_ = desired ? Phase::loading : Phase::idle;
      if (auto seek = std::exchange(activeSeek_, nullptr)) events.push_back([seek] { seek(false); });
      appliedRate_ = 1;
      buffering_ = false;
      lastPosition_ = 0;
      positionTurnPending_ = false;
      previousItemPosition_.reset();
      // Nothing to do between preroll and playing: the pipeline goes there in one step.
      playAtOnce = rate_ == 1 && !requestedSeek_;
    }
  }
  if (reload) {
    setPipelineState(GST_STATE_READY);
    if (load) {
      const double buffer = load->preferredForwardBufferDuration();
      g_object_set(playbin_, "uri", load->asset().url.c_str(), "buffer-duration",
                   gint64(buffer > 0 ? buffer * GST_SECOND : -1), "volume", double(volume()), nullptr);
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
      seekRate = rate_ > 0 ? rate_ : appliedRate_;
      if (requestedSeek_) {
        seek = std::exchange(requestedSeek_, std::nullopt);
      } else if (phase_ == Phase::idle && rate_ > 0 && rate_ != appliedRate_) {
        // A rate is a seek with that rate at the current position.
        seek = SeekRequest{lastPosition_, SeekTolerance::zero(), nullptr, true};
      }
      if (seek) {
        if (auto previous = std::exchange(activeSeek_, seek->completion)) events.push_back([previous] { previous(false); });
        phase_ = Phase::seeking;
        seekTarget_ = seek->time;
        appliedRate_ = seekRate;
      }
      wanted = rate_ > 0 && !(waitsToMinimizeStalling_ && buffering_) ? GST_STATE_PLAYING : GST_STATE_PAUSED;
    }
  }
  if (seek) {
    if (seek->fromCurrentPosition)
      if (auto position = queryPosition()) seek->time = *position;
    auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH |
                              (seek->tolerance.isZero() ? GST_SEEK_FLAG_ACCURATE : GST_SEEK_FLAG_KEY_UNIT));
    if (!gst_element_seek(playbin_, seekRate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                          gint64(seek->time * GST_SECOND), GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE)) {
      std::lock_guard lock(mutex_);
      phase_ = Phase::idle;
      if (auto failed = std::exchange(activeSeek_, nullptr)) events.push_back([failed] { failed(false); });
    }
  }
  if (wanted != GST_STATE_VOID_PENDING) {
    const bool wasPlaying = pipelineState_ == GST_STATE_PLAYING;
    setPipelineState(wanted);
    if (wasPlaying != (wanted == GST_STATE_PLAYING)) timeObservers_.jumped(currentTime());
  }
  run(events);
}

bool Player::handleBusMessage(GstMessage* message) {
  Events events;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE: {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::loading) {
        phase_ = Phase::idle;
        events.push_back([item = loaded_] { item->setStatus(ItemStatus::readyToPlay); });
      } else if (phase_ == Phase::seeking) {
        phase_ = Phase::idle;
        lastPosition_ = seekTarget_;
        previousItemPosition_.reset();
        if (auto done = std::exchange(activeSeek_, nullptr)) events.push_back([done] { done(true); });
        timeObservers_.jumped(seekTarget_);
      }
      break;
    }
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string text = error && error->message ? error->message : "The item cannot be played.";
      g_clear_error(&error);
      std::lock_guard lock(mutex_);
      if (!loaded_ || phase_ == Phase::failed) break;
      if (handedOver_) {
        // The next item failed after the current one had been played out.
        if (!queue_.empty() && queue_.front() == loaded_) queue_.pop_front();
        loaded_ = std::exchange(handedOver_, nullptr);
        currentItemChanged(events);
      }
      phase_ = Phase::failed;
      if (auto seek = std::exchange(activeSeek_, nullptr)) events.push_back([seek] { seek(false); });
      if (auto seek = std::exchange(requestedSeek_, std::nullopt); seek && seek->completion)
        events.push_back([completion = seek->completion] { completion(false); });
      events.push_back([item = loaded_, text] { item->setStatus(ItemStatus::failed, text); });
      events.push_back([this] { setPipelineState(GST_STATE_NULL); });
      break;
    }
    case GST_MESSAGE_STREAM_START: {
      std::lock_guard lock(mutex_);
      if (!handedOver_) break;
          // The next item really started: it is the current one from now on.
      if (!queue_.empty() && queue_.front() == loaded_) queue_.pop_front();
      loaded_ = std::exchange(handedOver_, nullptr);
      currentItemChanged(events);
      events.push_back([item = loaded_] { item->setStatus(ItemStatus::readyToPlay); });
      break;
    }
    case GST_MESSAGE_EOS: {
      std::lock_guard lock(mutex_);
      if (!queue_.empty() && queue_.front() == loaded_) queue_.pop_front();
      loaded_ = nullptr;
      handedOver_ = nullptr;
      phase_ = Phase::idle;
      currentItemChanged(events);
      if (queue_.empty() && rate_ != 0) {
        rate_ = 0;
        events.push_back([this] { rateObservers_.notify(0); });
      }
      events.push_back([this] { reconcile(); });
      break;
    }
    case GST_MESSAGE_BUFFERING: {
      gint percent = 100;
      gst_message_parse_buffering(message, &percent);
      {
        std::lock_guard lock(mutex_);
        buffering_ = percent < 100;
      }
      events.push_back([this] { reconcile(); });
      break;
    }
    case GST_MESSAGE_REQUEST_STATE: {
      GstState state = GST_STATE_VOID_PENDING;
      gst_message_parse_request_state(message, &state);
      events.push_back([this, play = state == GST_STATE_PLAYING] { soundServerRequest(play); });
      break;
    }
    default:
      break;
  }
  run(events);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE) reconcile();
  return G_SOURCE_CONTINUE;
}

void Player::pollPosition() {
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    if (!loaded_ || phase_ != Phase::idle || pipelineState_ != GST_STATE_PLAYING) return;
    epoch = positionEpoch_;
  }
  auto position = queryPosition();
  if (!position) return;
  std::lock_guard lock(mutex_);
  // A query across the turn to the next item could answer for either of them.
  if (!loaded_ || phase_ != Phase::idle || epoch != positionEpoch_) return;
  if (previousItemPosition_) {
    if (*position > *previousItemPosition_ - kPositionJitter) return;
    previousItemPosition_.reset();
  }
  // Only forward: a query may answer a hair behind the one before.
  if (*position > lastPosition_) {
    timeObservers_.advanced(lastPosition_, *position);
    lastPosition_ = *position;
  }
}

void Player::eventReachedSink(GstEventType type) {
  std::lock_guard lock(mutex_);
  if (type == GST_EVENT_STREAM_START) {
    newStreamAtSink_ = true;
  } else if (type == GST_EVENT_SEGMENT && std::exchange(newStreamAtSink_, false)) {
    // A seek's segment follows no stream start.
    ++positionEpoch_;
    if (std::exchange(positionTurnPending_, false)) {
      // The sink takes the segment only after this probe: a query may still answer for the
      // previous item a moment longer.
      if (lastPosition_ > 2 * kPositionJitter) previousItemPosition_ = lastPosition_;
      lastPosition_ = 0;
    }
  }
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

void Player::aboutToFinish() {
  std::shared_ptr<PlayerItem> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() < 2 || queue_.front() != loaded_ || handedOver_) return;
    next = handedOver_ = sourceItem_ = queue_[1];
    positionTurnPending_ = true;
  }
  g_object_set(playbin_, "uri", next->asset().url.c_str(), nullptr);
}

void Player::sourceSetup(GstElement* source) {
  std::shared_ptr<PlayerItem> item;
  {
    std::lock_guard lock(mutex_);
    item = sourceItem_;
  }
  if (!item || item->asset().httpHeaderFields.empty()) return;
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(source), "extra-headers")) return;
  gchar* location = nullptr;
  g_object_get(source, "location", &location, nullptr);
  const bool sameHost = location && hostOf(location) == hostOf(item->asset().url);
  g_free(location);
  if (!sameHost) return;
  GstStructure* headers = gst_structure_new_empty("extra-headers");
  for (const auto& [name, value] : item->asset().httpHeaderFields)
    gst_structure_set(headers, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  g_object_set(source, "extra-headers", headers, nullptr);
  gst_structure_free(headers);
}

}  // namespace

std::shared_ptr<QueuePlayer> makeGStreamerQueuePlayer(GStreamerPlayerSettings settings) {
  auto player = std::make_shared<Player>(settings);
  player->start();
  // The last holder outside stops the loop; the loop thread lets the player go after that.
  return std::shared_ptr<QueuePlayer>(player.get(), [player](QueuePlayer*) mutable {
    player->shutdown();
    player.reset();
  });
}

}  // namespace ltv::media
