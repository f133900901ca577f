#pragma once

// The desktop around the player (the session bus, the sound server, logind, and the libraries of
// GIO and libpulse they bring) lives in a module, loaded when the program makes its first
// player: until then there is nothing for the desktop to show or drive, and a start loads none
// of it.

#include <memory>
#include <mutex>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/MediaServices.hpp"

namespace ltv::media {

class DesktopMedia;

struct DesktopMediaModule {
  static constexpr const char* name = "ltv_desktop_media";
  static constexpr const char* entries = "ltv_desktop_media_entries";

  std::shared_ptr<DesktopMedia> (*start)(const MediaServices& services, dispatch::Executor& mainQueue);
};

// The program's desktop media, started once, on demand.
class DesktopMediaOnDemand {
 public:
  // The main queue must outlive this object.
  explicit DesktopMediaOnDemand(dispatch::Executor& mainQueue);
  // Stops the desktop media when they were started.
  ~DesktopMediaOnDemand();
  DesktopMediaOnDemand(const DesktopMediaOnDemand&) = delete;
  DesktopMediaOnDemand& operator=(const DesktopMediaOnDemand&) = delete;

  // The first call loads the module and starts the desktop around the services (see
  // DesktopMedia); later ones do nothing. A module that cannot be loaded is logged once.
  // Thread-safe.
  void start(const MediaServices& services);

 private:
  dispatch::Executor& mainQueue_;
  std::mutex mutex_;
  bool started_ = false;
  std::shared_ptr<DesktopMedia> media_;
};

}  // namespace ltv::media
