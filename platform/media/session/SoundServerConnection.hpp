#pragma once

// A connection of its own to the sound server (PulseAudio, or PipeWire's pulse server), on a
// thread of libpulse's own, subscribed to the facilities its client follows. Without a server it
// logs one line (one for all connections of the process) and calls nothing.

#include <pulse/pulseaudio.h>

namespace ltv::media {

class SoundServerConnection {
 public:
  // Called on the library's thread, never after the connection is destroyed.
  struct Client {
    virtual ~Client() = default;
    // Subscribed: the time to list what is there.
    virtual void connected(pa_context* context) = 0;
    virtual void changed(pa_context* context, pa_subscription_event_type_t event, uint32_t index) = 0;
    virtual void disconnected() = 0;
  };

  // The client must outlive the connection.
  SoundServerConnection(pa_subscription_mask_t facilities, Client& client);
  ~SoundServerConnection();
  SoundServerConnection(const SoundServerConnection&) = delete;
  SoundServerConnection& operator=(const SoundServerConnection&) = delete;

 private:
  void stateChanged();
  void noServer();

  const pa_subscription_mask_t facilities_;
  Client& client_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace ltv::media
