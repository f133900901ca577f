/*
 * Builds the GStreamer queue player and carries out its public commands. Each command changes the
 * queue, rate, volume, seek request or time observers under mutex_. It collects observer
 * notifications in an Events list that run() fires once the lock is released, then calls
 * schedule() so the player's loop brings the pipeline into line. The constructor sets up playbin
 * with scaletempo and the chosen sink. start() must follow once a shared_ptr owns the player,
 * since its call observer holds weak_from_this(); makeGStreamerQueuePlayer does both steps.
 */
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/media/gstreamer/AudioSink.hpp"
#include "platform/media/gstreamer/GStreamerDecoderRanks.hpp"
#include "platform/media/gstreamer/GStreamerPlayer.hpp"
#include "platform/media/gstreamer/HttpSource.hpp"

namespace ltv::media {

GStreamerPlayerSettings GStreamerPlayerSettings::fromEnvironment() {
  GStreamerPlayerSettings settings;
  // An unset or empty variable leaves the default "auto"; every other setting keeps its default.
  if (const char* sink = std::getenv("LTV_AUDIO_SINK"); sink && *sink) settings.audioSink = sink;
  return settings;
}

namespace gstreamer {

namespace {

// Returned by currentTime() whenever no position of the current item can be given.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Playbin flag bits: audio only, with the volume applied in software.
constexpr int kPlayFlagAudio = 1 << 1;
constexpr int kPlayFlagSoftVolume = 1 << 4;

void initializeGStreamer() {
  static std::once_flag once;
  // The HTTP library must be chosen before gst_init and the decoder ranks; call_once does this a
  // single time for every player in the process.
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
  // Both elements are required; a missing one ends construction with runtime_error.
  if (!playbin_ || !scaletempo) throw std::runtime_error("GStreamer's playbin and scaletempo are needed to play");
  // The factory returns a floating reference; sinking it makes this player the owner, released in
  // the destructor.
  gst_object_ref_sink(playbin_);
  // The carrier watches scaletempo's input and reads the rate from appliedRate_.
  rateCarrier_ = std::make_unique<RateCarrier>(scaletempo, playbin_, &appliedRate_);
  g_object_set(playbin_, "audio-filter", scaletempo, "audio-sink", makeAudioSink(audioSink_), "flags",
               kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
  // The player's loop runs on this context of its own; timers such as the stall watch attach to
  // it.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
}

Player::~Player() {
  if (playbin_) gst_object_unref(playbin_);
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void Player::start() {
  g_signal_connect(playbin_, "about-to-finish",
                   G_CALLBACK(+[](GstElement*, gpointer self) { static_cast<Player*>(self)->aboutToFinish(); }), this);
  // Each new source goes through sourceSetup, which configures an HTTP source for the item.
  g_signal_connect(playbin_, "source-setup", G_CALLBACK(+[](GstElement*, GstElement* source, gpointer self) {
                     static_cast<Player*>(self)->sourceSetup(source);
                   }),
                   this);
  // A call that the sound server tells no sink about is handled as its request, on the loop.
  if (audioSession_)
    calls_ = audioSession_->observeCalls([weak = weak_from_this()](bool ongoing) {
      // A call that arrives after the player is gone finds the weak pointer empty and does
      // nothing. An ongoing call asks for a pause (play false), and its end asks to play; either
      // way the request runs on the loop.
      if (auto self = weak.lock()) self->post([self = self.get(), ongoing] { self->soundServerRequest(!ongoing); });
    });
  startLoop();
}

void Player::currentItemChanged(Events& events) {
  auto current = queue_.empty() ? nullptr : queue_.front();
  // The current item is captured under the lock, but observers are told only when run(events)
  // fires after the lock is released.
  events.push_back([this, current] { currentItemObservers_.notify(current); });
}

std::string Player::urlOf(const std::shared_ptr<PlayerItem>& item) const {
  // Once the player has followed a redirect for an item, that item is fetched from the new URL.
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
    // A null or absent `after` appends: with [A, B], inserting C after A gives [A, C, B], and
    // inserting after X gives [A, B, C].
    queue_.insert(place == queue_.end() ? queue_.end() : place + 1, std::move(item));
    // Only an insert into an empty queue changes the current item.
    if (queue_.size() == 1) currentItemChanged(events);
  }
  run(events);
  schedule();
}

void Player::removeAllItems() {
  Events events;
  {
    std::lock_guard lock(mutex_);
    // An empty queue returns with no notification and no schedule.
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
    // A null item only drops the current one, so the next item becomes current; observers are told
    // in every case, even when nothing changed.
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
    // Any positive rate clears the interruption mark, even an unchanged one, so the end of a call
    // then resumes nothing.
    if (rate > 0) interruptedBySoundServer_ = false;
    // An unchanged rate notifies no one and schedules nothing.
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
  // Only stored; the pipeline is not touched.
  defaultRate_ = rate;
}

float Player::volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

void Player::setVolume(float volume) {
  // A volume of 1.5 becomes 1.0 and -0.2 becomes 0.0. The value is set straight on playbin, not
  // through the loop.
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

// The time belongs to the item that is current when it is read: the change of item and of the
// item that the pipeline's position counts for happen in one step under the lock.
double Player::currentTime() const {
  // Repeats until the loaded item, phase and seek request stay the same across the query, so a
  // position of an earlier item is never given for the new one.
  for (;;) {
    std::shared_ptr<PlayerItem> item;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return kNaN;
      // A pending seek reports its target as the time.
      if (requestedSeek_) return requestedSeek_->time;
      if (queue_.front() != loaded_ || phase_ == Phase::loading || phase_ == Phase::failed) return kNaN;
      if (phase_ == Phase::seeking) return seekTarget_;
      item = loaded_;
    }
    // Outside the lock: a streaming thread may wait for it while holding what the query needs.
    const auto position = queryPosition();
    std::lock_guard lock(mutex_);
    if (loaded_ != item || phase_ != Phase::idle || requestedSeek_) continue;  // changed meanwhile
    // A failed query repeats the last answer.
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
    // A negative time seeks to 0; a newer request replaces the pending one.
    replaced = std::exchange(requestedSeek_, SeekRequest{std::max(0.0, time), tolerance, std::move(completion), false});
  }
  // The replaced seek completes with false, posted after the lock is released.
  if (replaced && replaced->completion) post([completion = std::move(replaced->completion)] { completion(false); });
  schedule();
}

// As the platform does for an interruption: the player pauses by itself and the audio session
// tells; only an interruption of playback is told, so only that one ends with resuming.
void Player::soundServerRequest(bool play) {
  {
    std::lock_guard lock(mutex_);
    // A play request goes on only if the server had interrupted the player, clearing that mark; a
    // pause request goes on only while the rate is positive.
    if (play ? !std::exchange(interruptedBySoundServer_, false) : rate_ <= 0) return;
  }
  if (!play) {
    pause();
    std::lock_guard lock(mutex_);
    // Marked after pause(), which takes the lock itself.
    interruptedBySoundServer_ = true;
  }
  if (!audioSession_) return;
  // Posted on the notification queue, never on the loop thread.
  notificationQueue_.async([session = audioSession_, play] {
    if (play) session->postInterruption(AudioSession::interruptionEnded, AudioSession::shouldResume);
    else session->postInterruption(AudioSession::interruptionBegan);
  });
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
