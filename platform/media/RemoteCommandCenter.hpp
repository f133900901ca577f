#pragma once

// The remote commands (media keys, desktop controls, headsets): each command has an enabled
// flag, its targets and the properties its sender reads. An in-process object: a desktop
// adapter (or a test) sends the events.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/media/Observation.hpp"

namespace ltv::media {

enum class RemoteCommandKind {
  play,
  pause,
  togglePlayPause,
  skipForward,
  skipBackward,
  nextTrack,
  previousTrack,
  changePlaybackPosition,
  changePlaybackRate,
};

enum class RemoteCommandStatus { success, noSuchContent, commandFailed };

struct SkipIntervalEvent {
  double interval = 0;  // seconds, the command's first preferred interval when the sender used it
};
struct ChangePlaybackPositionEvent {
  double positionTime = 0;  // seconds
};
struct ChangePlaybackRateEvent {
  float playbackRate = 1;
};

struct RemoteCommandEvent {
  RemoteCommandKind command;
  std::variant<std::monostate, SkipIntervalEvent, ChangePlaybackPositionEvent, ChangePlaybackRateEvent> detail;
};

class RemoteCommandCenter {
 public:
  using Handler = std::function<RemoteCommandStatus(const RemoteCommandEvent&)>;
  using TargetToken = std::uint64_t;

  bool isEnabled(RemoteCommandKind command) const;  // false until enabled
  void setEnabled(RemoteCommandKind command, bool enabled);
  TargetToken addTarget(RemoteCommandKind command, Handler handler);
  void removeTarget(RemoteCommandKind command, TargetToken token);
  void removeAllTargets(RemoteCommandKind command);
  std::size_t targetCount(RemoteCommandKind command) const;

  // Skip forward / backward.
  std::vector<double> preferredIntervals(RemoteCommandKind command) const;
  void setPreferredIntervals(RemoteCommandKind command, std::vector<double> intervals);
  // Change playback rate.
  std::vector<float> supportedPlaybackRates() const;
  void setSupportedPlaybackRates(std::vector<float> rates);

  // Called on the calling thread after an enabled flag, the intervals or the rates were set.
  Observation observeChanges(std::function<void()> observer);

  // Calls every target of the event's command on the calling thread, in the order they were
  // added, and answers the last one's status; a disabled command, or one without targets,
  // answers commandFailed and calls nobody.
  RemoteCommandStatus send(const RemoteCommandEvent& event);

 private:
  struct Command {
    bool enabled = false;
    std::vector<std::pair<TargetToken, std::shared_ptr<Handler>>> targets;
    std::vector<double> preferredIntervals;
  };
  mutable std::mutex mutex_;
  TargetToken lastToken_ = 0;
  std::map<RemoteCommandKind, Command> commands_;
  std::vector<float> supportedPlaybackRates_;
  ObserverList<> changeObservers_;
};

}  // namespace ltv::media
