/*
 * Keeps periodic and boundary observers as shared entries in one locked list. The player reports
 * time moving forward (advanced) or jumping (jumped), and asks where to pause or to look next.
 * Each due call is posted to the observer's executor with a shared pointer to its entry, and
 * remove sets the entry's removed flag, so a call posted but not yet run is skipped.
 */
#include "platform/media/TimeObserverRegistry.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace ltv::media {

struct TimeObserverRegistry::Entry {
  std::uint64_t id;
  dispatch::Executor* queue;
  double interval;            // periodic; 0 for a boundary observer
  std::vector<double> times;  // boundary
  bool pauses = false;        // boundary: playback stops at its times
  std::function<void(double)> periodic;
  std::function<void()> boundary;
  std::atomic<bool> removed{false};
};

namespace {

// Hands the call to the observer's queue; it is skipped when the observer is removed first.
template <class Entry, class Call>
void deliver(const std::shared_ptr<Entry>& entry, Call call) {
  entry->queue->async([entry, call = std::move(call)] {
    // The lambda's copy of the shared pointer keeps the entry alive until the posted call runs,
    // even after remove erased it from the list.
    if (!entry->removed.load()) call(*entry);
  });
}

}  // namespace

TimeObserverToken TimeObserverRegistry::addPeriodic(double interval, dispatch::Executor& queue,
                                                    std::function<void(double)> observer) {
  auto entry = std::make_shared<Entry>();
  entry->queue = &queue;
  // A non-positive interval becomes 1 second, so a periodic entry always has an interval above 0,
  // which is what tells it apart from a boundary entry.
  entry->interval = interval > 0 ? interval : 1;
  entry->periodic = std::move(observer);
  std::lock_guard lock(mutex_);
  entry->id = ++lastId_;
  entries_.push_back(entry);
  return {entry->id};
}

TimeObserverToken TimeObserverRegistry::addBoundary(std::vector<double> times, dispatch::Executor& queue,
                                                    std::function<void()> observer, bool pauses) {
  auto entry = std::make_shared<Entry>();
  entry->queue = &queue;
  entry->interval = 0;
  entry->times = std::move(times);
  entry->pauses = pauses;
  entry->boundary = std::move(observer);
  std::lock_guard lock(mutex_);
  entry->id = ++lastId_;
  entries_.push_back(entry);
  return {entry->id};
}

void TimeObserverRegistry::remove(TimeObserverToken token) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& entry) {
    if (entry->id != token.id) return false;
    entry->removed = true;
    return true;
  });
}

void TimeObserverRegistry::advanced(double from, double to) {
  // Equal times, backward moves and NaN all compare false here and deliver nothing.
  if (!(to > from)) return;
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry->interval > 0) {
      // Interval 0.5 from 1.2 to 1.7: floor 2 versus 3, one call with 1.7. From 1.0 to 1.4: 2
      // versus 2, no call, since a multiple equal to from counts as passed. Several multiples
      // passed still make one call.
      if (std::floor(to / entry->interval) > std::floor(from / entry->interval))
        deliver(entry, [to](Entry& e) { e.periodic(to); });
    } else if (std::any_of(entry->times.begin(), entry->times.end(), [&](double t) { return t > from && t <= to; })) {
      deliver(entry, [](Entry& e) { e.boundary(); });
    }
  }
}

void TimeObserverRegistry::jumped(double time) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry->interval > 0) deliver(entry, [time](Entry& e) { e.periodic(time); });
}

std::optional<double> TimeObserverRegistry::firstPauseIn(double from, double to) const {
  std::optional<double> first;
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry->pauses)
      for (double t : entry->times)
        if (t > from && t <= to && (!first || t < *first)) first = t;
  return first;
}

std::optional<double> TimeObserverRegistry::nextTimeAfter(double time) const {
  std::optional<double> next;
  const auto consider = [&](double candidate) {
    if (!next || candidate < *next) next = candidate;
  };
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    // The next multiple strictly after time: interval 0.5 at 1.0 gives (2 + 1) * 0.5 = 1.5.
    if (entry->interval > 0) consider((std::floor(time / entry->interval) + 1) * entry->interval);
    for (double t : entry->times)
      if (t > time) consider(t);
  }
  return next;
}

}  // namespace ltv::media
