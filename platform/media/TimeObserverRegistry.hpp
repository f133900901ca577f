#pragma once

// The periodic and boundary time observers of one player, shared by its implementations: the
// player reports how its time moves, the registry hands the due calls to their executors.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/QueuePlayer.hpp"

namespace ltv::media {

class TimeObserverRegistry {
 public:
  TimeObserverToken addPeriodic(double interval, dispatch::Executor& queue, std::function<void(double)> observer);
  // `pauses`: playback is to stop at these times, which firstPauseIn tells the player.
  TimeObserverToken addBoundary(std::vector<double> times, dispatch::Executor& queue, std::function<void()> observer,
                                bool pauses = false);
  void remove(TimeObserverToken token);

  // Playback moved from one time to a later one of the same item: periodic observers whose
  // multiple of the interval lies in (from, to] are called once with `to`, boundary observers
  // with a time in (from, to] once.
  void advanced(double from, double to);
  // Playback started or stopped, or a seek finished: every periodic observer is called once.
  void jumped(double time);
  // The first time in (from, to] at which an observer wants playback to stop, none when none does.
  std::optional<double> firstPauseIn(double from, double to) const;
  // The first time after `time` at which an observer wants to be called, none without observers.
  std::optional<double> nextTimeAfter(double time) const;

 private:
  struct Entry;
  mutable std::mutex mutex_;
  std::uint64_t lastId_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace ltv::media
