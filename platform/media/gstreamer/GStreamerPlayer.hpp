#pragma once

// Inside the GStreamer queue player. One class, its work split by concern:
// - GStreamerQueuePlayer.cpp: the queue player's interface: the queue, the commands, the time of
//   the current item, and the sound server's requests;
// - GStreamerPlayerPipeline.cpp: bringing the pipeline to what the commands ask for (loads,
//   seeks and rates, its state) and where it plays;
// - GStreamerPlayerItemEvents.cpp: items loaded, sought, started and ended, failures, redirects;
// - GStreamerPlayerHandover.cpp: the next item handed over before the end, and each source's set-up;
// - GStreamerPlayerLoop.cpp: the GLib loop thread, the bus (one place dispatches its messages)
//   and the position timer that feeds the time observers;
// - HttpSource.cpp: what the HTTP source sends and to whom, and where its redirects lead;
// - StallWatch.cpp: streams that stall, or stop while the player waits for them;
// - RateCarrier.cpp: the rate of streams handed over at the tempo filter;
// - FailureText.cpp: the description of a failed item;
// - AudioSink.cpp: the sink the settings ask for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "platform/media/TimeObserverRegistry.hpp"
#include "platform/media/gstreamer/GStreamerQueuePlayer.hpp"
#include "platform/media/gstreamer/HttpSource.hpp"
#include "platform/media/gstreamer/RateCarrier.hpp"

namespace ltv::media::gstreamer {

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
                                            std::function<void(double)> observer) override;
  TimeObserverToken addBoundaryTimeObserver(std::vector<double> times, dispatch::Executor& queue,
                                            std::function<void()> observer) override;
  TimeObserverToken addPausingBoundaryTimeObserver(std::vector<double> times, dispatch::Executor& queue,
                                                   std::function<void()> observer) override;
  void removeTimeObserver(TimeObserverToken token) override;
  Observation observeCurrentItem(std::function<void(const std::shared_ptr<PlayerItem>&)> observer) override {
    return currentItemObservers_.add(std::move(observer));
  }
  Observation observeRate(std::function<void(float)> observer) override {
    return rateObservers_.add(std::move(observer));
  }

 private:
  using Events = std::vector<std::function<void()>>;
  static constexpr double kTurnCheckSeconds = 0.25;
  // How long a drained stream waits for the pipeline to play steadily before its next item is
  // handed over, and how often it looks; past it, the next item loads after the end.
  static constexpr std::chrono::seconds kHandoverPatience{3};
  static constexpr std::chrono::milliseconds kHandoverLook{20};
  enum class Phase { idle, loading, seeking, failed };
  struct SeekRequest {
    double time;
    SeekTolerance tolerance;
    SeekCompletion completion;
    bool fromCurrentPosition = false;  // a rate change: the time is where playback is then
  };
  struct Load {
    std::shared_ptr<PlayerItem> item;  // none: nothing to play
    std::string url;
    bool playAtOnce;
  };
  // A redirect answer of an item's server, until the source's error for it arrives.
  struct Redirect {
    std::shared_ptr<PlayerItem> item;
    std::string to;
  };

  static void run(Events& events) {
    for (auto& event : events) event();
  }

  // GStreamerPlayerLoop.cpp. post() runs the task on the loop thread, later (also when called
  // from there); schedule() brings the pipeline to what the commands asked for.
  void startLoop();
  void post(std::function<void()> task);
  void schedule() {
    post([this] { reconcile(); });
  }
  bool handleBusMessage(GstMessage* message);
  void armPositionTimer();
  void pollPosition();
  // Under the lock: the loaded item played on to `time`, which the time observers learn; true
  // when a pausing boundary on the way stopped playback (the pipeline is paused by reconcile).
  bool playedTo(double time, Events& events);

  // StallWatch.cpp: while an HTTP stream loads, seeks or is asked to play, a look every little
  // while at whether it stalled (its item fails) or stopped bringing data while the player waits
  // for it to fill its buffer (what came plays).
  void armStallWatch();
  bool watchesForStalls() const;  // under the lock
  void lookForStall();
  void restartStallWatch();  // a seek or a load: the wait for the stream starts anew

  // Under the lock.
  void setPhase(Phase phase);
  void currentItemChanged(Events& events);
  std::string urlOf(const std::shared_ptr<PlayerItem>& item) const;
  // The current item's time from a position the pipeline answered, which around a change of
  // item may still (or already) be the other item's; none when it was the other item's.
  std::optional<double> currentItemPosition(double answered) const;
  // Stops the item; its status becomes failed with the description, or later when there is none yet.
  void failLoaded(std::optional<std::string> description, Events& events);
  // As failLoaded, for the item whose stream the pipeline reads: the next one once handed over.
  void failStream(std::optional<std::string> description, Events& events);

  // Under the lock: a seek is asked for, or the stream must get the rate (a seek too).
  bool seekWaits() const;
  // Loop thread.
  void reconcile();
  // The item to play changed: it loads (none: the pipeline stops).
  void loadIfChanged(Events& events);
  std::optional<Load> takeLoad(std::optional<double> position, Events& events);  // under the lock
  void startLoad(const Load& load);
  // Under the lock: the seek to send, if any, at `seekRate`, and the state the pipeline is to be in.
  std::optional<SeekRequest> takeSeek(double& seekRate, GstState& wanted, Events& events);
  void sendSeek(SeekRequest seek, double rate, Events& events);
  void setPipelineState(GstState state);
  std::optional<double> queryPosition() const;
  std::optional<double> queryDuration() const;
  // Under the lock.
  void itemLoaded(std::optional<double> duration, Events& events);
  void seekDone(Events& events);
  void nextItemStarted(Events& events);
  void queueEnded(std::optional<double> duration, Events& events);
  // Without the lock.
  void failed(GstMessage* message, Events& events);
  void sourceAnswered(const GstStructure* httpHeaders);
  bool followRedirect(Events& events);
  // Streaming threads.
  void aboutToFinish();
  void sourceSetup(GstElement* source);
  // The sound server asked the sink to pause (false) or to play again (true), or the audio
  // session told of a call that began or ended; loop thread.
  void soundServerRequest(bool play);

  const std::string audioSink_;
  const std::shared_ptr<AudioSession> audioSession_;
  dispatch::Executor& notificationQueue_;
  Observation calls_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GstElement* playbin_ = nullptr;
  GSource* positionTimer_ = nullptr;  // loop thread
  const std::chrono::milliseconds stallLimit_;
  GSource* stallTimer_ = nullptr;  // loop thread
  // Of the stall watch, loop thread: since when playback has been asked for (at most one stall
  // limit back), how far it came since, and where it was at the last look; since when the
  // stream's data was waited for.
  std::int64_t playAskedSince_ = 0;
  double playedSince_ = 0;
  std::optional<double> lastLookedAt_;
  std::int64_t waitedForDataSince_ = 0;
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
  // What the pipeline does; written on the loop thread (and by aboutToFinish and sourceSetup).
  std::shared_ptr<PlayerItem> loaded_;
  std::shared_ptr<PlayerItem> handedOver_;  // the next item, given to playbin before the end
  std::shared_ptr<PlayerItem> sourceItem_;  // the item whose source playbin sets up
  std::optional<Redirect> redirect_;
  std::shared_ptr<PlayerItem> redirectedItem_;  // fetched from redirectedUrl_ instead of its own URL
  std::string redirectedUrl_;
  int redirects_ = 0;  // followed for redirectedItem_
  Phase phase_ = Phase::idle;
  std::condition_variable phaseChanged_;  // and streamRestarts_: a drained stream waits on it
  // A reload (to READY) or a flushing seek is on its way to the pipeline: a stream that drains
  // meanwhile is the one it ends, and no next item may be handed over to it.
  bool streamRestarts_ = false;
  SeekCompletion activeSeek_;
  double seekTarget_ = 0;
  // The rate of the stream that plays; the tempo filter's streaming thread reads it too.
  std::atomic<double> appliedRate_{1};
  GstState pipelineState_ = GST_STATE_NULL;  // the last one asked of the pipeline
  bool pipelineStateWaits_ = false;          // a change waits for the pipeline's own step
  bool buffering_ = false;
  double lastPosition_ = 0;  // how far the time observers were told playback came
  double duration_ = 0;      // of the item that plays, 0 while unknown
  // The current item's last time (kept monotonic while the next item takes over) and, once it
  // did, the previous item's last time, until a position answers for the new item.
  mutable double lastAnswered_ = 0;
  mutable std::optional<double> previousItemPosition_;
  SourceActivity sourceActivity_;
  std::unique_ptr<RateCarrier> rateCarrier_;

  TimeObserverRegistry timeObservers_;
  ObserverList<const std::shared_ptr<PlayerItem>&> currentItemObservers_;
  ObserverList<float> rateObservers_;
};

}  // namespace ltv::media::gstreamer
