#pragma once

// The desktop's media-player interface on the session bus: the now-playing centre and the
// remote command centre published as org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player,
// so that desktop shells, media keys and playerctl show and drive the player.
//
// The bus is served on a GLib main loop of the service's own thread. Commands run on the given
// executor (the main queue in the program, where the platform delivers remote commands), and the
// caller gets its answer once the command's handler has answered; "command failed" and "no
// such content" come back as D-Bus errors. While the application does not receive remote-control
// events every command answers an error. Without a session bus the service logs one line and
// does nothing else.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/NowPlayingCenter.hpp"
#include "platform/media/RemoteCommandCenter.hpp"

namespace ltv::media {

struct MprisSettings {
  std::string busName = "org.mpris.MediaPlayer2.lyretomevault";
  std::string identity = "Lyretomevault";
  std::filesystem::path coverFolder;  // empty: CoverArtCache::defaultFolder()
};

class MprisService {
 public:
  static constexpr const char* commandFailedError = "com.lyretomevaults.app.Error.CommandFailed";
  static constexpr const char* noSuchContentError = "com.lyretomevaults.app.Error.NoSuchContent";
  static constexpr const char* notReceivingError = "com.lyretomevaults.app.Error.NotReceivingRemoteControlEvents";

  // Connects in the background and publishes from then on; the executor must outlive the
  // service.
  MprisService(std::shared_ptr<NowPlayingCenter> nowPlaying, std::shared_ptr<RemoteCommandCenter> commands,
               dispatch::Executor& commandQueue, MprisSettings settings = {});
  // Leaves the bus; commands still running answer their callers, later ones are not started.
  ~MprisService();
  MprisService(const MprisService&) = delete;
  MprisService& operator=(const MprisService&) = delete;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ltv::media
