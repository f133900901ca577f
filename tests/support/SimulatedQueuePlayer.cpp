/*
 * Simulates a queue player whose item time is computed, not played: position_ holds the item time
 * at anchor_, and timeAt extrapolates from it using the rate and the manual clock. Each call that
 * changes state first runs catchUp under mutex_, which ends items, stops at pausing boundaries and
 * feeds the time-observer registry, and only then applies its own change. Observer notifications
 * and seek completions are gathered as events and run after the lock is released. Time observers
 * get their queues wrapped in CountingQueue, whose shared counter lets waitForObserverCalls tell
 * when the calls handed over have drained.
 */
#include "tests/support/SimulatedQueuePlayer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/support/Patience.hpp"

namespace ltv::test {

using media::ItemStatus;
using media::PlayerItem;

// Hands the calls on to the owner's queue and counts those not run yet.
class SimulatedQueuePlayer::CountingQueue final : public dispatch::Executor {
 public:
  CountingQueue(dispatch::Executor& queue, std::shared_ptr<std::atomic<long>> underWay)
      : queue_(queue), underWay_(std::move(underWay)) {}
  void async(dispatch::Task task) override { queue_.async(counting(std::move(task))); }
  void sync(dispatch::Task task) override { queue_.sync(std::move(task)); }
  void asyncAfter(dispatch::Duration delay, dispatch::Task task) override {
    queue_.asyncAfter(delay, counting(std::move(task)));
  }

 private:
  // Counted until it has run, also when it throws.
  dispatch::Task counting(dispatch::Task task) {
    // The count rises when the task is handed over, so waitForObserverCalls sees it even before
    // the queue picks it up.
    ++*underWay_;
    struct Done {
      std::shared_ptr<std::atomic<long>> underWay;
      ~Done() { --*underWay; }
    };
    // The decrement sits in Done's destructor behind a shared_ptr, so it happens once, when the
    // last copy of the wrapper is destroyed, whether the task returned, threw or was dropped
    // without running.
    return [task = std::move(task), done = std::shared_ptr<Done>(new Done{underWay_})] { task(); };
  }

  dispatch::Executor& queue_;
  std::shared_ptr<std::atomic<long>> underWay_;
};

SimulatedQueuePlayer::SimulatedQueuePlayer(dispatch::ManualClock& clock, Options options)
    : clock_(clock), options_(std::move(options)), anchor_(clock.now()) {}

SimulatedQueuePlayer::~SimulatedQueuePlayer() = default;

void SimulatedQueuePlayer::advance(dispatch::Duration by) {
  clock_.advance(by);
  update();
}

void SimulatedQueuePlayer::update() {
  Events events;
  {
    std::lock_guard lock(mutex_);
    catchUp(events);
  }
  // The events run after the lock is released, so an observer that calls back into the player does
  // not try to take mutex_ again.
  run(events);
}

bool SimulatedQueuePlayer::completePendingSeek() {
  media::SeekCompletion completion;
  {
    std::lock_guard lock(mutex_);
    // Exchanged under the lock so the completion finishes only once, either here or by a later
    // seek or item change.
    completion = std::exchange(pendingSeek_, nullptr);
    // Time observers hear of a held seek's jump only now, and timeAt(now) includes any playback
    // since the seek was made.
    if (completion) timeObservers_.jumped(timeAt(clock_.now()));
  }
  if (completion) completion(true);
  return bool(completion);
}

std::vector<SimulatedQueuePlayer::SeekRequest> SimulatedQueuePlayer::seeks() const {
  std::lock_guard lock(mutex_);
  return seeks_;
}

bool SimulatedQueuePlayer::isCurrentReady() const {
  if (queue_.empty()) return false;
  const ItemStatus status = queue_.front()->status();
  // Made ready on becoming current: its status change may still be on its way to the observers.
  return status == ItemStatus::readyToPlay || (options_.itemsReadyWhenCurrent && status == ItemStatus::unknown);
}

// A zero or negative rate does not move time.
bool SimulatedQueuePlayer::isAdvancing() const { return rate_ > 0 && isCurrentReady(); }

double SimulatedQueuePlayer::timeAt(dispatch::TimePoint when) const {
  // NaN means there is no time while there is no ready current item, including when the queue is
  // empty.
  if (!isCurrentReady()) return std::numeric_limits<double>::quiet_NaN();
  double time = position_;
  // For example, position 10 s, rate 2 and 3 s past the anchor give 16 s; an item lasting 15 s
  // caps that at 15, so currentTime never passes an item's end between catch-ups.
  if (isAdvancing()) time += std::chrono::duration<double>(when - anchor_).count() * rate_;
  if (options_.durationOf)
    if (auto duration = options_.durationOf(*queue_.front())) time = std::min(time, *duration);
  return time;
}

void SimulatedQueuePlayer::catchUp(Events& events) {
  const auto now = clock_.now();
  // One advance can run through several items; each pass either pauses at a boundary, settles
  // inside the current item, or ends it and tries the next one.
  while (isAdvancing()) {
    const double elapsed = std::chrono::duration<double>(now - anchor_).count();
    double reached = position_ + elapsed * rate_;
    std::optional<double> duration = options_.durationOf ? options_.durationOf(*queue_.front()) : std::nullopt;
    // A pausing boundary stops playback exactly at its time.
    if (auto stop = timeObservers_.firstPauseIn(position_, duration ? std::min(reached, *duration) : reached)) {
      // The search is capped at the item's end, so a boundary beyond the duration never pauses
      // this item.
      timeObservers_.advanced(position_, *stop);
      position_ = *stop;
      // setRateLocked moves the anchor to now while position_ stays at the boundary, so the next
      // play resumes from there.
      setRateLocked(0, events);
      return;
    }
    // Reaching exactly the duration counts as the end, so the item is popped instead of sitting at
    // its last instant.
    if (!duration || reached < *duration) {
      timeObservers_.advanced(position_, reached);
      position_ = reached;
      anchor_ = now;
      return;
    }
    // The item ends within this advance; the next one goes on from the moment it ended.
    timeObservers_.advanced(position_, *duration);
    // The anchor moves to the instant the item ended: with position 8, duration 10, rate 2 and 3 s
    // elapsed it moves 1 s later, leaving 2 s, so the next item reaches 4 on the next pass.
    anchor_ +=
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>((*duration - position_) / rate_));
    queue_.pop_front();
    position_ = 0;
    // With itemsReadyWhenCurrent the new item's status is still unknown here, which isCurrentReady
    // accepts, so the loop goes on playing it.
    currentItemChanged(events);
    // An emptied queue stops playback, and that also ends the loop.
    if (queue_.empty()) setRateLocked(0, events);
  }
  // Reached only when nothing advances; moving the anchor keeps time spent stopped or unready from
  // being counted later.
  anchor_ = now;
}

void SimulatedQueuePlayer::setRateLocked(float rate, Events& events) {
  // An unchanged rate notifies nobody.
  if (rate == rate_) return;
  const bool wasPlaying = rate_ > 0;
  rate_ = rate;
  // Callers run catchUp first, so position_ already holds the time at now and only the anchor
  // needs resetting.
  anchor_ = clock_.now();
  // Only starting or stopping playback counts as a jump for time observers; a change from 1 to 2
  // changes speed and reports nothing.
  if (wasPlaying != (rate > 0) && !queue_.empty()) timeObservers_.jumped(timeAt(anchor_));
  events.push_back([this, rate] { rateObservers_.notify(rate); });
}

void SimulatedQueuePlayer::currentItemChanged(Events& events) {
  // A held seek does not survive an item change; it finishes with false.
  if (auto seek = std::exchange(pendingSeek_, nullptr)) events.push_back([seek] { seek(false); });
  auto current = queue_.empty() ? nullptr : queue_.front();
  // Observers get nullptr when the queue has emptied.
  events.push_back([this, current] { currentItemObservers_.notify(current); });
  // The ready status is set in a later event, after the current-item observers have heard of the
  // change.
  if (current && options_.itemsReadyWhenCurrent)
    events.push_back([current] { current->setStatus(ItemStatus::readyToPlay); });
}

void SimulatedQueuePlayer::run(Events& events) {
  for (auto& event : events) event();
}

std::vector<std::shared_ptr<PlayerItem>> SimulatedQueuePlayer::items() const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

std::shared_ptr<PlayerItem> SimulatedQueuePlayer::currentItem() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() ? nullptr : queue_.front();
}

void SimulatedQueuePlayer::insert(std::shared_ptr<PlayerItem> item, const std::shared_ptr<PlayerItem>& after) {
  if (!item) return;
  Events events;
  {
    std::lock_guard lock(mutex_);
    catchUp(events);
    // An after that is absent or null is not found, so the item is appended; otherwise it goes
    // right behind after.
    auto place = std::find(queue_.begin(), queue_.end(), after);
    queue_.insert(place == queue_.end() ? queue_.end() : place + 1, std::move(item));
    // Only the first item in an empty queue becomes current; later inserts leave the current item
    // and its position alone.
    if (queue_.size() == 1) {
      position_ = 0;
      currentItemChanged(events);
    }
  }
  run(events);
}

void SimulatedQueuePlayer::removeAllItems() {
  Events events;
  {
    std::lock_guard lock(mutex_);
    catchUp(events);
    // With an empty queue catchUp gathered no events, so returning here drops none and notifies no
    // one.
    if (queue_.empty()) return;
    queue_.clear();
    position_ = 0;
    currentItemChanged(events);
  }
  run(events);
}

void SimulatedQueuePlayer::replaceCurrentItem(std::shared_ptr<PlayerItem> item) {
  Events events;
  {
    std::lock_guard lock(mutex_);
    catchUp(events);
    // A null item only removes the current one and lets the next become current; the change is
    // reported even when the queue stays empty.
    if (!queue_.empty()) queue_.pop_front();
    if (item) queue_.push_front(std::move(item));
    position_ = 0;
    currentItemChanged(events);
  }
  run(events);
}

// The default rate is read under its own lock, which is released before setRate locks again.
void SimulatedQueuePlayer::play() { setRate(defaultRate()); }

void SimulatedQueuePlayer::pause() { setRate(0); }

float SimulatedQueuePlayer::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

void SimulatedQueuePlayer::setRate(float rate) {
  Events events;
  {
    std::lock_guard lock(mutex_);
    catchUp(events);
    setRateLocked(rate, events);
  }
  run(events);
}

float SimulatedQueuePlayer::defaultRate() const {
  std::lock_guard lock(mutex_);
  return defaultRate_;
}

void SimulatedQueuePlayer::setDefaultRate(float rate) {
  std::lock_guard lock(mutex_);
  defaultRate_ = rate;
}

float SimulatedQueuePlayer::volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

void SimulatedQueuePlayer::setVolume(float volume) {
  std::lock_guard lock(mutex_);
  // For example, 1.5 becomes 1 and -0.2 becomes 0.
  volume_ = std::clamp(volume, 0.0f, 1.0f);
}

bool SimulatedQueuePlayer::automaticallyWaitsToMinimizeStalling() const {
  std::lock_guard lock(mutex_);
  return waitsToMinimizeStalling_;
}

void SimulatedQueuePlayer::setAutomaticallyWaitsToMinimizeStalling(bool waits) {
  std::lock_guard lock(mutex_);
  waitsToMinimizeStalling_ = waits;
}

double SimulatedQueuePlayer::currentTime() const {
  std::lock_guard lock(mutex_);
  // No catchUp here: reading the time neither ends items nor calls time observers.
  return timeAt(clock_.now());
}

void SimulatedQueuePlayer::seek(double time, media::SeekTolerance tolerance, media::SeekCompletion completion) {
  Events events;
  {
    std::lock_guard lock(mutex_);
    catchUp(events);
    // Every request is recorded, even one on an empty queue that fails.
    seeks_.push_back({time, tolerance});
    // An earlier seek that is still held finishes with false before this one takes its place.
    if (auto replaced = std::exchange(pendingSeek_, nullptr)) events.push_back([replaced] { replaced(false); });
    if (queue_.empty()) {
      if (completion) events.push_back([completion] { completion(false); });
    } else {
      // For example, -3 lands at 0, and 50 on a 40 s item lands at 40.
      position_ = std::max(0.0, time);
      if (options_.durationOf)
        if (auto duration = options_.durationOf(*queue_.front())) position_ = std::min(position_, *duration);
      anchor_ = clock_.now();
      if (options_.holdSeeks) {
        // A missing completion becomes a no-op, so completePendingSeek still finds a pending seek
        // and returns true.
        pendingSeek_ = completion ? std::move(completion) : [](bool) {};
      } else {
        // An unheld seek reports its jump at once; a held one waits for completePendingSeek.
        timeObservers_.jumped(timeAt(anchor_));
        if (completion) events.push_back([completion] { completion(true); });
      }
    }
  }
  run(events);
}

// An owner's queue lives as long as its observers are registered; one at the same address later
// is another owner's, which the same counting queue serves as well.
dispatch::Executor& SimulatedQueuePlayer::counted(dispatch::Executor& queue) {
  std::lock_guard lock(countingMutex_);
  // Wrappers are keyed by the queue's address and never removed, so each distinct address gets one
  // wrapper for the player's lifetime.
  auto& counting = countingQueues_[&queue];
  if (!counting) counting = std::make_unique<CountingQueue>(queue, observerCallsUnderWay_);
  return *counting;
}

bool SimulatedQueuePlayer::waitForObserverCalls() {
  return eventually([this] { return observerCallsUnderWay_->load() == 0; },
                    [] { dispatch::MainRunLoop::shared().runPending(); });
}

media::TimeObserverToken SimulatedQueuePlayer::addPeriodicTimeObserver(double interval, dispatch::Executor& queue,
                                                                       std::function<void(double)> observer) {
  const auto token = timeObservers_.addPeriodic(interval, counted(queue), std::move(observer));
  // This list is guarded by countingMutex_, not mutex_.
  std::lock_guard lock(countingMutex_);
  periodicObservers_.emplace_back(token.id, interval);
  return token;
}

std::vector<std::pair<std::uint64_t, double>> SimulatedQueuePlayer::periodicObservers() const {
  std::lock_guard lock(countingMutex_);
  return periodicObservers_;
}

media::TimeObserverToken SimulatedQueuePlayer::addBoundaryTimeObserver(std::vector<double> times,
                                                                       dispatch::Executor& queue,
                                                                       std::function<void()> observer) {
  return timeObservers_.addBoundary(std::move(times), counted(queue), std::move(observer));
}

media::TimeObserverToken SimulatedQueuePlayer::addPausingBoundaryTimeObserver(std::vector<double> times,
                                                                              dispatch::Executor& queue,
                                                                              std::function<void()> observer) {
  // The final true marks the boundaries as pausing, which catchUp finds through firstPauseIn.
  return timeObservers_.addBoundary(std::move(times), counted(queue), std::move(observer), true);
}

void SimulatedQueuePlayer::removeTimeObserver(media::TimeObserverToken token) {
  timeObservers_.remove(token);
  std::lock_guard lock(countingMutex_);
  std::erase_if(periodicObservers_, [&](const auto& observer) { return observer.first == token.id; });
}

media::Observation SimulatedQueuePlayer::observeCurrentItem(
    std::function<void(const std::shared_ptr<PlayerItem>&)> observer) {
  // Current-item observers are called from run, outside the lock.
  return currentItemObservers_.add(std::move(observer));
}

media::Observation SimulatedQueuePlayer::observeRate(std::function<void(float)> observer) {
  return rateObservers_.add(std::move(observer));
}

}  // namespace ltv::test
