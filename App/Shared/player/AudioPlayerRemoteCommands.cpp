// The system's remote commands (desktop media controls, media keys, headsets) and what the
// engine does for each; set up at construction and again when the device settings change.

#include "App/Shared/player/AudioPlayer.hpp"
#include "App/Shared/records/PlayerSettings.hpp"
#include "App/Shared/util/Database.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/system/RemoteControlEvents.hpp"

using ltv::media::ChangePlaybackPositionEvent;
using ltv::media::ChangePlaybackRateEvent;
using ltv::media::RemoteCommandCenter;
using ltv::media::RemoteCommandEvent;
using ltv::media::RemoteCommandKind;
using ltv::media::RemoteCommandStatus;
using ltv::media::SkipIntervalEvent;

namespace {

// The desktop offers the engine's whole range of speeds.
const std::vector<float> kSupportedPlaybackRates{AudioPlayerRateManager::minimumRate, 0.75f, 1.0f, 1.25f, 1.5f,
                                                 AudioPlayerRateManager::maximumRate};

using Weak = std::weak_ptr<AudioPlayer>;

// Play, pause and toggle all come here, so each one acts on the engine's state at that moment: a
// play command while playing pauses. commandFailed tells the system that the engine no longer
// exists.
RemoteCommandStatus toggle(const Weak& weak) {
  auto self = weak.lock();
  if (!self) return RemoteCommandStatus::commandFailed;
  if (self->status() == PlayerStatus::playing) self->pause();
  else self->play(true, false);
  return RemoteCommandStatus::success;
}

RemoteCommandStatus skipByInterval(const Weak& weak, const std::weak_ptr<RemoteCommandCenter>& commands,
                                   const RemoteCommandEvent& event) {
  // One handler serves both skip directions. Any other command, or an event without interval
  // detail, gets noSuchContent.
  if (!std::holds_alternative<SkipIntervalEvent>(event.detail) ||
      (event.command != RemoteCommandKind::skipForward && event.command != RemoteCommandKind::skipBackward))
    return RemoteCommandStatus::noSuchContent;
  auto self = weak.lock();
  auto center = commands.lock();
  const auto time = self ? self->getCurrentTime() : std::nullopt;
  // These are the intervals stored by setPreferredIntervals during setup, and only the first one
  // is used. For example, forward with 30 at time 100 seeks to 130, and backward with 10 at time
  // 100 seeks to 90.
  const auto intervals = center ? center->preferredIntervals(event.command) : std::vector<double>{};
  // A missing engine, an unknown current time or no interval all report failure, and no seek
  // happens.
  if (!time || intervals.empty()) return RemoteCommandStatus::commandFailed;
  const double step = event.command == RemoteCommandKind::skipForward ? intervals.front() : -intervals.front();
  self->seek(*time + step, "remote");
  return RemoteCommandStatus::success;
}

// Next and previous track move by the jump times read at setup, not to another track.
RemoteCommandStatus skipBySetting(const Weak& weak, double step) {
  // The step was captured when setup ran, so a changed jump time only takes effect after setup
  // runs again.
  auto self = weak.lock();
  const auto time = self ? self->getCurrentTime() : std::nullopt;
  if (!time) return RemoteCommandStatus::commandFailed;
  self->seek(*time + step, "remote");
  return RemoteCommandStatus::success;
}

RemoteCommandStatus changePosition(const Weak& weak, const RemoteCommandEvent& event) {
  // Only a position event is accepted here.
  const auto* change = std::get_if<ChangePlaybackPositionEvent>(&event.detail);
  if (!change) return RemoteCommandStatus::noSuchContent;
  // The position is relative to the chapter. For a chapter starting at 600, a position of 45 seeks
  // to book time 645. Outside chapter mode, 45 seeks to 45.
  double time = change->positionTime;
  auto self = weak.lock();
  // In chapter mode the desktop shows the chapter of the live time: its position is within it.
  if (self && getPlayerSettings().chapterTrack)
    if (auto session = Database::shared().getPlaybackSession(self->sessionId()))
      if (auto now = self->getCurrentTime())
        if (const Chapter* chapter = AudioPlayer::chapterAt(*session, *now)) time += chapter->start;
  // With no engine, nothing seeks, but the status is still success.
  if (self) self->seek(time, "remote");
  return RemoteCommandStatus::success;
}

RemoteCommandStatus changeRate(const Weak& weak, const RemoteCommandEvent& event) {
  const auto* change = std::get_if<ChangePlaybackRateEvent>(&event.detail);
  if (!change) return RemoteCommandStatus::noSuchContent;
  // Out-of-range speeds are held to the range, so 3.0 becomes 2.0. Zero, negative or non-finite
  // rates fail.
  const auto rate = AudioPlayerRateManager::usableRate(change->playbackRate);
  if (!rate) return RemoteCommandStatus::commandFailed;
  // Going through the rate manager updates the default rate and runs its completions, the same as
  // a speed chosen in the app.
  if (auto self = weak.lock()) self->rateManager().setPlaybackRate(*rate);
  return RemoteCommandStatus::success;
}

}  // namespace

// Jump times and the seek permission are read once here. Handlers capture them, so a settings
// change needs this method to run again.
void AudioPlayer::setupRemoteTransportControls() {
  ltv::dispatch::onMainThread([] { ltv::sys::beginReceivingRemoteControlEvents(); });
  const auto settings = Database::shared().getDeviceSettings();
  const double forward = double(settings.jumpForwardTime);
  const double backward = double(settings.jumpBackwardsTime);
  auto center = ltv::media::mediaServices().remoteCommandCenter;
  // Handlers capture only this weak pointer, so the command centre never keeps the engine alive.
  const Weak weak = weak_from_this();
  // Targets of an earlier engine or an earlier setup go; the commands hold the engine weakly.
  auto setUp = [&](RemoteCommandKind kind, bool enabled, std::function<void()> setProperty,
                   RemoteCommandCenter::Handler handler) {
    // The property is set before the new target is added, so the handler sees the current
    // intervals and rates from its first event.
    center->setEnabled(kind, enabled);
    center->removeAllTargets(kind);
    if (setProperty) setProperty();
    center->addTarget(kind, std::move(handler));
  };
  // The property lambdas capture this reference by reference. That works because setUp calls them
  // at once, while `center` is still alive.
  RemoteCommandCenter& commands = *center;
  // The centre holds the handlers: they hold it weakly.
  const std::weak_ptr<RemoteCommandCenter> weakCenter = center;
  setUp(RemoteCommandKind::play, true, {}, [weak](const RemoteCommandEvent&) { return toggle(weak); });
  setUp(RemoteCommandKind::pause, true, {}, [weak](const RemoteCommandEvent&) { return toggle(weak); });
  setUp(RemoteCommandKind::togglePlayPause, true, {}, [weak](const RemoteCommandEvent&) { return toggle(weak); });
  setUp(
      RemoteCommandKind::skipForward, true,
      [&] { commands.setPreferredIntervals(RemoteCommandKind::skipForward, {forward}); },
      [weak, weakCenter](const RemoteCommandEvent& event) { return skipByInterval(weak, weakCenter, event); });
  setUp(
      RemoteCommandKind::skipBackward, true,
      [&] { commands.setPreferredIntervals(RemoteCommandKind::skipBackward, {backward}); },
      [weak, weakCenter](const RemoteCommandEvent& event) { return skipByInterval(weak, weakCenter, event); });
  setUp(RemoteCommandKind::nextTrack, true, {},
        [weak, forward](const RemoteCommandEvent&) { return skipBySetting(weak, forward); });
  setUp(RemoteCommandKind::previousTrack, true, {},
        [weak, backward](const RemoteCommandEvent&) { return skipBySetting(weak, -backward); });
  // When the setting disallows seeking, the command is disabled, but a handler is still
  // registered.
  setUp(RemoteCommandKind::changePlaybackPosition, settings.allowSeekingOnMediaControls, {},
        [weak](const RemoteCommandEvent& event) { return changePosition(weak, event); });
  setUp(
      RemoteCommandKind::changePlaybackRate, true, [&] { commands.setSupportedPlaybackRates(kSupportedPlaybackRates); },
      [weak](const RemoteCommandEvent& event) { return changeRate(weak, event); });
}
