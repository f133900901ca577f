/*
 * Keeps one process-wide MediaServices, filling any empty member with an in-process default.
 * Readers get copies under a mutex, so they share the same session and centres through shared
 * pointers.
 */
#include "platform/media/MediaServices.hpp"

#include <mutex>
#include <stdexcept>

namespace ltv::media {

namespace {

std::mutex servicesMutex;

MediaServices withDefaults(MediaServices services) {
  if (!services.makeQueuePlayer)
    services.makeQueuePlayer = []() -> std::shared_ptr<QueuePlayer> {
      throw std::logic_error("no queue player was installed in the media services");
    };
  if (!services.audioSession) services.audioSession = std::make_shared<AudioSession>();
  if (!services.nowPlayingCenter) services.nowPlayingCenter = std::make_shared<NowPlayingCenter>();
  if (!services.remoteCommandCenter) services.remoteCommandCenter = std::make_shared<RemoteCommandCenter>();
  return services;
}

MediaServices& installed() {
  // A function-local static, so the defaults are first made on the first read or install.
  static MediaServices services = withDefaults({});
  return services;
}

}  // namespace

MediaServices mediaServices() {
  std::lock_guard lock(servicesMutex);
  return installed();
}

void installMediaServices(MediaServices services) {
  // Defaults are filled in before the lock is taken, so their constructors run outside it.
  auto complete = withDefaults(std::move(services));
  std::lock_guard lock(servicesMutex);
  installed() = std::move(complete);
}

}  // namespace ltv::media
