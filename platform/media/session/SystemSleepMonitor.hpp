#pragma once

// The system going to sleep, as the audio session's "application was suspended" interruption:
// logind's PrepareForSleep(true) on the system bus is posted as an interruption that began
// with that reason. Without a system bus (or logind) it logs one line and posts nothing.

#include <memory>

#include "platform/dispatch/Queues.hpp"
#include "platform/media/AudioSession.hpp"

namespace ltv::media {

class SystemSleepMonitor {
 public:
  // The notifications are posted on the queue, which must outlive the monitor.
  SystemSleepMonitor(std::shared_ptr<AudioSession> session, dispatch::Executor& notificationQueue);
  ~SystemSleepMonitor();
  SystemSleepMonitor(const SystemSleepMonitor&) = delete;
  SystemSleepMonitor& operator=(const SystemSleepMonitor&) = delete;

  // Whether it listens to the system bus now (for those that wait until it does).
  bool isListening() const;

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace ltv::media
