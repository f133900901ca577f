/*
 * Holds the sleep inhibitor descriptor that the system bus module takes for the task's name, and
 * closes it at most once, from end() or from the destructor.
 */
#include "platform/system/BackgroundTask.hpp"

#include <unistd.h>

#include "platform/system/SystemBusModule.hpp"

namespace ltv::sys {

BackgroundTask::BackgroundTask(std::string name) : name_(std::move(name)) {
  lock_ = systemBusModule().takeSleepInhibitor(name_);
}

BackgroundTask::~BackgroundTask() { end(); }

void BackgroundTask::end() {
  // A negative descriptor means none was taken or it was already closed.
  if (lock_ < 0) return;
  ::close(lock_);
  lock_ = -1;
}

}  // namespace ltv::sys
