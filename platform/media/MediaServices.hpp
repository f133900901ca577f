#pragma once

// The media services of the process, made in one place at launch (the application delegate
// installs the GStreamer queue player) and replaced there by tests.

#include <memory>

#include "platform/media/AudioSession.hpp"
#include "platform/media/NowPlayingCenter.hpp"
#include "platform/media/QueuePlayer.hpp"
#include "platform/media/RemoteCommandCenter.hpp"

namespace ltv::media {

struct MediaServices {
  QueuePlayerFactory makeQueuePlayer;  // until one is installed, it throws std::logic_error
  std::shared_ptr<AudioSession> audioSession;
  std::shared_ptr<NowPlayingCenter> nowPlayingCenter;
  std::shared_ptr<RemoteCommandCenter> remoteCommandCenter;
};

// Thread-safe. The first read makes the in-process audio session, now-playing centre and
// remote command centre.
MediaServices mediaServices();
// Members left empty get the in-process defaults (a factory that throws for the player).
void installMediaServices(MediaServices services);

}  // namespace ltv::media
