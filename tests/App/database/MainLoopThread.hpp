#pragma once

// The main run loop driven by a thread of the test, so that server completions (main queue) arrive
// while the test thread waits for answers.

#include <thread>

#include "platform/dispatch/Queues.hpp"

namespace ltv::test {

class MainLoopThread {
 public:
  MainLoopThread() : thread_([] { dispatch::MainRunLoop::shared().run(); }) {}
  ~MainLoopThread() {
    dispatch::MainRunLoop::shared().stop();
    thread_.join();
  }
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;

 private:
  std::thread thread_;
};

}  // namespace ltv::test
