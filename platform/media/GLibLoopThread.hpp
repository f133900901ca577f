#pragma once

// A GLib main loop on a thread of its own, for the desktop services that speak D-Bus: tasks
// posted to it run there, one after the other, and so do the callbacks of whatever is attached
// to its context while it runs (GDBus registrations and subscriptions made from its tasks).

#include <atomic>
#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace ltv::media {

class GLibLoopThread {
 public:
  // Runs setup on the thread, with the context as its thread default; when setup answers true
  // the loop runs until stop(), then teardown runs there too.
  GLibLoopThread(std::function<bool()> setup, std::function<void()> teardown);
  // Stops (when stop() was not called).
  ~GLibLoopThread();
  GLibLoopThread(const GLibLoopThread&) = delete;
  GLibLoopThread& operator=(const GLibLoopThread&) = delete;

  // Dropped once the loop has stopped or its setup failed; tasks not run by then are released
  // with the context.
  void post(std::function<void()> task);
  // Quits the loop and waits for the thread; from the thread itself it only quits.
  void stop();

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::function<bool()> setup_;
  std::function<void()> teardown_;
  std::atomic<bool> serving_{true};
  std::thread thread_;
};

}  // namespace ltv::media
