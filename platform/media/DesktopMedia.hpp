#pragma once

// The desktop around the media services of the process, started at launch beside them: the
// now-playing and remote command centres on the session bus, the sound server's route changes
// and the system's sleep as the audio session's notifications, and the calls the server does not
// pause the player for. Each part that finds no bus or server logs one line and leaves the rest
// running.

#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"
#include "platform/media/mpris/MprisService.hpp"
#include "platform/media/session/SoundServerCalls.hpp"
#include "platform/media/session/SoundServerRoutes.hpp"
#include "platform/media/session/SystemSleepMonitor.hpp"

namespace ltv::media {

class DesktopMedia {
 public:
  // Remote commands run, and the audio session's notifications are posted, on the main queue,
  // where the platform delivers them; it must outlive this object.
  DesktopMedia(const MediaServices& services, dispatch::Executor& mainQueue);

 private:
  MprisService mediaControls_;
  SoundServerRoutes routes_;
  SoundServerCalls calls_;
  SystemSleepMonitor sleep_;
};

}  // namespace ltv::media
