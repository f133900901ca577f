/*
 * Builds the desktop adapters from the installed services, all sharing the main queue. The media
 * controls take the now-playing and remote command centres, and the other three take the audio
 * session.
 */
#include "platform/media/DesktopMedia.hpp"

namespace ltv::media {

DesktopMedia::DesktopMedia(const MediaServices& services, dispatch::Executor& mainQueue)
    : mediaControls_(services.nowPlayingCenter, services.remoteCommandCenter, mainQueue),
      routes_(services.audioSession, mainQueue),
      calls_(services.audioSession, mainQueue),
      sleep_(services.audioSession, mainQueue) {}

}  // namespace ltv::media
