#pragma once

// The queue player: plays its items one after the other, the first one being the current item.
//
// Times are the current item's own time in seconds; currentTime() is NaN while no item is
// current or its time is not known yet. All operations are thread-safe.
//
// Threads of the callbacks, none of them called with a lock of the player held:
// - observeCurrentItem, observeRate and the items' observeStatus: on the thread of the change,
//   that is inside the operation that caused it (insert, removeAllItems, setRate, ...) or on the
//   player's own thread for changes that playback makes (an item ends, an item loads or fails);
// - seek completions: once per seek, with finished = false when another seek or a change of the
//   current item replaced it; never inside the seek() call itself, except in a simulation that
//   is told to complete seeks at once;
// - time observers: on the executor given when they were added.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/Observation.hpp"
#include "platform/media/PlayerItem.hpp"

namespace ltv::media {

// How far from the asked time a seek may land, in seconds each way.
struct SeekTolerance {
  double before = std::numeric_limits<double>::infinity();
  double after = std::numeric_limits<double>::infinity();

  static SeekTolerance zero() { return {0, 0}; }
  // The player's choice: a quick seek near the time (to a key unit where the format has them).
  static SeekTolerance playerDefault() { return {}; }
  bool isZero() const { return before == 0 && after == 0; }
};

using SeekCompletion = std::function<void(bool finished)>;

struct TimeObserverToken {
  std::uint64_t id = 0;
  friend bool operator==(TimeObserverToken, TimeObserverToken) = default;
};

class QueuePlayer {
 public:
  virtual ~QueuePlayer() = default;

  // The queue.
  virtual std::vector<std::shared_ptr<PlayerItem>> items() const = 0;
  virtual std::shared_ptr<PlayerItem> currentItem() const = 0;
  // Inserts after the given item, or at the end when it is null or not in the queue. An item
  // inserted into an empty queue becomes the current item and starts loading.
  virtual void insert(std::shared_ptr<PlayerItem> item, const std::shared_ptr<PlayerItem>& after) = 0;
  virtual void removeAllItems() = 0;
  // Replaces the current item (null: removes it); the rest of the queue stays.
  virtual void replaceCurrentItem(std::shared_ptr<PlayerItem> item) = 0;

  // Playback. A rate above 0 plays (also a paused player), 0 pauses; play() sets the rate to the
  // default rate. When the last item ends, the queue is empty and the rate becomes 0.
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual float rate() const = 0;
  virtual void setRate(float rate) = 0;
  virtual float defaultRate() const = 0;  // 1.0 until set
  virtual void setDefaultRate(float rate) = 0;
  virtual float volume() const = 0;  // 0 to 1
  virtual void setVolume(float volume) = 0;
  // When true (the default), a stream that runs dry waits for data instead of playing on.
  virtual bool automaticallyWaitsToMinimizeStalling() const = 0;
  virtual void setAutomaticallyWaitsToMinimizeStalling(bool waits) = 0;

  // Time of the current item.
  virtual double currentTime() const = 0;
  // A seek asked for before the item is ready is held and made once it is.
  virtual void seek(double time, SeekTolerance tolerance, SeekCompletion completion) = 0;
  void seek(double time, SeekCompletion completion = {}) {
    seek(time, SeekTolerance::playerDefault(), std::move(completion));
  }

  // Periodic observers follow media time: called with the current time each time it passes a
  // multiple of the interval while playing (twice per second of wall time at rate 2.0), and
  // once whenever playback starts or stops and after each finished seek. Boundary observers are
  // called when playback passes one of their times. The executor must outlive the observer's
  // removal; a call already handed to it when the observer is removed is skipped.
  virtual TimeObserverToken addPeriodicTimeObserver(double interval, dispatch::Executor& queue,
                                                    std::function<void(double time)> observer) = 0;
  virtual TimeObserverToken addBoundaryTimeObserver(std::vector<double> times, dispatch::Executor& queue,
                                                    std::function<void()> observer) = 0;
  // A boundary observer that also stops playback: the player pauses itself where it finds one of
  // the times passed, as pause() would (the rate observers learn it), then hands the call over.
  // The stop does not wait for the executor, which may be busy with other calls.
  virtual TimeObserverToken addPausingBoundaryTimeObserver(std::vector<double> times, dispatch::Executor& queue,
                                                           std::function<void()> observer) = 0;
  virtual void removeTimeObserver(TimeObserverToken token) = 0;

  // Called with the new current item (null when the queue became empty).
  virtual Observation observeCurrentItem(std::function<void(const std::shared_ptr<PlayerItem>&)> observer) = 0;
  // Called with the new rate each time the rate changes, by setRate/play/pause or by the player
  // itself (the end of the queue); this is also the player's rate-change notification.
  virtual Observation observeRate(std::function<void(float rate)> observer) = 0;
};

using QueuePlayerFactory = std::function<std::shared_ptr<QueuePlayer>()>;

}  // namespace ltv::media
