#pragma once

// The desktop media (the session bus, the sound server, logind, and the libraries of GIO and
// libpulse they bring) live in a module, which the program loads once its start is done, so the
// start loads none of it.

#include <memory>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"

namespace ltv::media {

class DesktopMedia;

struct DesktopMediaModule {
  static constexpr const char* name = "ltv_desktop_media";
  static constexpr const char* entries = "ltv_desktop_media_entries";

  std::shared_ptr<DesktopMedia> (*start)(const MediaServices& services, dispatch::Executor& mainQueue);
};

// Loads the module and starts the desktop around the services (see DesktopMedia), until the
// answer goes. Throws modules::ModuleError when the module cannot be loaded.
std::shared_ptr<DesktopMedia> startDesktopMediaOnDemand(const MediaServices& services, dispatch::Executor& mainQueue);

}  // namespace ltv::media
