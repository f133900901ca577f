#pragma once

// A named piece of work that asks the system not to suspend while it runs: a "delay" inhibitor
// lock of systemd-logind for "sleep", taken on the system bus when the task begins and released
// when it ends or when the task object goes. Where no logind answers, the task still begins and
// ends; one line says so, once per process.

#include <string>

namespace ltv::sys {

class BackgroundTask {
 public:
  // Waits for logind's answer (a few seconds at most).
  explicit BackgroundTask(std::string name);
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  const std::string& name() const { return name_; }
  // Releases the lock; later calls do nothing.
  void end();
  // Whether logind holds off suspend for this task now.
  bool holdsOffSuspend() const { return lock_ >= 0; }

 private:
  std::string name_;
  int lock_ = -1;  // the inhibitor's file descriptor
};

}  // namespace ltv::sys
