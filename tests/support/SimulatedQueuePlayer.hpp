#pragma once

// A queue player without sound on a manual clock, for unit tests of the player engine.
//
// Its time moves with the clock: while the rate is above 0 and the current item is ready, the
// item time grows by rate x the clock's advance. The clock alone moves currentTime(); advance()
// (or update() after the test moved the clock itself) also ends items, moves to the next one
// and hands the time observers their calls.
//
// Items become ready when they become current, unless the options say the test makes them
// ready (item->setStatus). Seeks land exactly where asked, at once; their completion runs
// inside seek() unless seeks are held, in which case completePendingSeek() finishes the
// pending one and a newer seek or a change of the current item ends it with finished = false.
//
// The time observers run on the queues their owners gave; waitForObserverCalls() lets a test
// look once the calls handed over so far have run.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/Clock.hpp"
#include "platform/media/QueuePlayer.hpp"
#include "platform/media/TimeObserverRegistry.hpp"

namespace ltv::test {

class SimulatedQueuePlayer final : public media::QueuePlayer {
 public:
  struct Options {
    bool itemsReadyWhenCurrent = true;
    bool holdSeeks = false;
    // Length of an item in seconds; none means it never ends.
    std::function<std::optional<double>(const media::PlayerItem&)> durationOf;
  };
  struct SeekRequest {
    double time;
    media::SeekTolerance tolerance;
  };

  SimulatedQueuePlayer(dispatch::ManualClock& clock, Options options);
  explicit SimulatedQueuePlayer(dispatch::ManualClock& clock) : SimulatedQueuePlayer(clock, Options{}) {}
  ~SimulatedQueuePlayer() override;

  // Moves the clock, then plays up to its new time.
  void advance(dispatch::Duration by);
  // Plays up to the clock's time.
  void update();
  // Finishes the held seek (finished = true); false when none was pending.
  bool completePendingSeek();
  std::vector<SeekRequest> seeks() const;
  // Waits until every observer call handed to a queue so far has run, and those handed over
  // meanwhile, running the main loop's pending work as it waits (an observer may wait on the
  // main thread); false when patience ran out.
  bool waitForObserverCalls();
  // The periodic time observers registered now: token id and interval, in the order added.
  std::vector<std::pair<std::uint64_t, double>> periodicObservers() const;

  std::vector<std::shared_ptr<media::PlayerItem>> items() const override;
  std::shared_ptr<media::PlayerItem> currentItem() const override;
  void insert(std::shared_ptr<media::PlayerItem> item, const std::shared_ptr<media::PlayerItem>& after) override;
  void removeAllItems() override;
  void replaceCurrentItem(std::shared_ptr<media::PlayerItem> item) override;
  void play() override;
  void pause() override;
  float rate() const override;
  void setRate(float rate) override;
  float defaultRate() const override;
  void setDefaultRate(float rate) override;
  float volume() const override;
  void setVolume(float volume) override;
  bool automaticallyWaitsToMinimizeStalling() const override;
  void setAutomaticallyWaitsToMinimizeStalling(bool waits) override;
  double currentTime() const override;
  using media::QueuePlayer::seek;
  void seek(double time, media::SeekTolerance tolerance, media::SeekCompletion completion) override;
  media::TimeObserverToken addPeriodicTimeObserver(double interval, dispatch::Executor& queue,
                                                   std::function<void(double)> observer) override;
  media::TimeObserverToken addBoundaryTimeObserver(std::vector<double> times, dispatch::Executor& queue,
                                                   std::function<void()> observer) override;
  media::TimeObserverToken addPausingBoundaryTimeObserver(std::vector<double> times, dispatch::Executor& queue,
                                                          std::function<void()> observer) override;
  void removeTimeObserver(media::TimeObserverToken token) override;
  media::Observation observeCurrentItem(
      std::function<void(const std::shared_ptr<media::PlayerItem>&)> observer) override;
  media::Observation observeRate(std::function<void(float)> observer) override;

 private:
  using Events = std::vector<std::function<void()>>;
  class CountingQueue;
  dispatch::Executor& counted(dispatch::Executor& queue);
  // Under the lock.
  bool isCurrentReady() const;
  bool isAdvancing() const;
  double timeAt(dispatch::TimePoint when) const;
  void catchUp(Events& events);
  void setRateLocked(float rate, Events& events);
  void currentItemChanged(Events& events);
  void run(Events& events);

  dispatch::ManualClock& clock_;
  const Options options_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<media::PlayerItem>> queue_;
  double position_ = 0;  // item time at anchor_
  dispatch::TimePoint anchor_;
  float rate_ = 0;
  float defaultRate_ = 1;
  float volume_ = 1;
  bool waitsToMinimizeStalling_ = true;
  media::SeekCompletion pendingSeek_;
  std::vector<SeekRequest> seeks_;
  media::TimeObserverRegistry timeObservers_;
  media::ObserverList<const std::shared_ptr<media::PlayerItem>&> currentItemObservers_;
  media::ObserverList<float> rateObservers_;
  std::shared_ptr<std::atomic<long>> observerCallsUnderWay_ = std::make_shared<std::atomic<long>>(0);
  mutable std::mutex countingMutex_;
  std::map<dispatch::Executor*, std::unique_ptr<CountingQueue>> countingQueues_;  // by the owner's queue
  std::vector<std::pair<std::uint64_t, double>> periodicObservers_;               // under countingMutex_
};

}  // namespace ltv::test
