#pragma once

// Route changes from the sound server: when a sink that one of this process's streams plays on
// goes away, or its active port becomes unavailable (see RouteFollower), the audio session
// posts a route change for an old device that is unavailable, with the route the stream had.
// Without a server it logs one line and posts nothing.

#include <memory>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/AudioSession.hpp"

namespace ltv::media {

class SoundServerRoutes {
 public:
  // The notifications are posted on the queue, which must outlive the monitor.
  SoundServerRoutes(std::shared_ptr<AudioSession> session, dispatch::Executor& notificationQueue);
  ~SoundServerRoutes();
  SoundServerRoutes(const SoundServerRoutes&) = delete;
  SoundServerRoutes& operator=(const SoundServerRoutes&) = delete;

  // Whether it follows the server's sinks and streams now (for those that wait until it does).
  bool isFollowing() const;

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace ltv::media
