#pragma once

// Calls on a sound server that does not pause the player's stream for them itself: where no
// role-based corking is loaded (PipeWire's pulse server has none), a stream of a communication
// role that plays tells the audio session that a call is on, and the end of the last such stream
// that it is over; the session's players pause for it as for the server's own request. Where the
// server corks for a call, it tells nothing. Without a server it logs one line.

#include <memory>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/AudioSession.hpp"

namespace ltv::media {

class SoundServerCalls {
 public:
  // The session is told on the queue, which must outlive the monitor.
  SoundServerCalls(std::shared_ptr<AudioSession> session, dispatch::Executor& queue);
  ~SoundServerCalls();
  SoundServerCalls(const SoundServerCalls&) = delete;
  SoundServerCalls& operator=(const SoundServerCalls&) = delete;

  // Whether it follows the server's streams and modules now (for those that wait until it does).
  bool isFollowing() const;

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace ltv::media
