#pragma once

// The process's audio session: what kind of audio it plays, whether it is active, and the
// interruption and route-change notifications, posted on the default notification centre with
// the user-info keys below. The sound server's sources (the player's sink, the route monitor,
// the system's sleep) post them through postInterruption and postRouteChange; so may a test. A
// call that the sound server does not pause the players for reaches them through callChanged.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "platform/media/Observation.hpp"

namespace ltv::media {

enum class AudioSessionCategory { soloAmbient, playback };
enum class AudioSessionMode { standard, spokenAudio };

struct AudioPortDescription {
  std::string portType;  // one of AudioPortType
  std::string portName;
};

namespace AudioPortType {
inline constexpr const char* headphones = "Headphones";
inline constexpr const char* bluetoothA2DP = "BluetoothA2DPOutput";
inline constexpr const char* builtInSpeaker = "Speaker";
inline constexpr const char* lineOut = "LineOut";
inline constexpr const char* hdmi = "HDMIOutput";
}  // namespace AudioPortType

struct AudioRouteDescription {
  std::vector<AudioPortDescription> inputs;
  std::vector<AudioPortDescription> outputs;

  // {"inputs": [{"portType": .., "portName": ..}], "outputs": [...]}, as carried in a
  // notification's user info; fromJson gives none for anything else.
  Json toJson() const;
  static std::optional<AudioRouteDescription> fromJson(const Json& json);
};

class AudioSession {
 public:
  // Notification names and their user-info keys; the values are unsigned integers.
  static constexpr const char* interruptionNotification = "LTVAudioSessionInterruptionNotification";
  static constexpr const char* interruptionTypeKey = "InterruptionType";      // InterruptionType
  static constexpr const char* interruptionOptionKey = "InterruptionOption";  // InterruptionOption bits
  static constexpr const char* interruptionReasonKey = "InterruptionReason";  // InterruptionReason
  static constexpr const char* routeChangeNotification = "LTVAudioSessionRouteChangeNotification";
  static constexpr const char* routeChangeReasonKey = "RouteChangeReason";                // RouteChangeReason
  static constexpr const char* routeChangePreviousRouteKey = "RouteChangePreviousRoute";  // route JSON

  enum InterruptionType : std::uint64_t { interruptionEnded = 0, interruptionBegan = 1 };
  enum InterruptionOption : std::uint64_t { shouldResume = 1 };
  enum InterruptionReason : std::uint64_t { interruptionReasonDefault = 0, appWasSuspended = 1 };
  enum RouteChangeReason : std::uint64_t {
    routeChangeUnknown = 0,
    newDeviceAvailable = 1,
    oldDeviceUnavailable = 2,
    categoryChange = 3,
  };

  virtual ~AudioSession() = default;

  // Each answers whether it succeeded.
  virtual bool setCategory(AudioSessionCategory category, AudioSessionMode mode);
  virtual bool setActive(bool active);

  AudioSessionCategory category() const;
  AudioSessionMode mode() const;
  bool isActive() const;
  virtual AudioRouteDescription currentRoute() const;

  // Post on the default notification centre, on the calling thread; an option or a reason left
  // out is not in the user info.
  void postInterruption(InterruptionType type, std::optional<std::uint64_t> options = std::nullopt,
                        std::optional<InterruptionReason> reason = std::nullopt) const;
  void postRouteChange(RouteChangeReason reason, const AudioRouteDescription& previousRoute) const;

  // A call began or ended where the sound server does not pause the players' streams for it
  // itself: its players pause and play again as they do at the server's own request, and tell.
  // Observers are called on the calling thread and must not block.
  void callChanged(bool ongoing) const;
  Observation observeCalls(std::function<void(bool ongoing)> observer);

 private:
  ObserverList<bool> callObservers_;
  mutable std::mutex mutex_;
  AudioSessionCategory category_ = AudioSessionCategory::soloAmbient;
  AudioSessionMode mode_ = AudioSessionMode::standard;
  bool active_ = false;
};

}  // namespace ltv::media
