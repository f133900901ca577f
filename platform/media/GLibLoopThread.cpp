/*
 * Runs a GLib main loop on a new context and thread. Setup runs there first, then the loop serves
 * posted tasks until stop queues a quit, and teardown follows. serving_ gates post, so tasks are
 * dropped once the loop is done.
 */
#include "platform/media/GLibLoopThread.hpp"

#include <glib.h>

#include "platform/media/GLibTasks.hpp"

namespace ltv::media {

GLibLoopThread::GLibLoopThread(std::function<bool()> setup, std::function<void()> teardown)
    : context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      setup_(std::move(setup)),
      teardown_(std::move(teardown)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    if (setup_()) {
      g_main_loop_run(loop_);
      teardown_();
    }
    // Also cleared when setup fails, so later posts are dropped.
    serving_ = false;
    g_main_context_pop_thread_default(context_);
  });
}

GLibLoopThread::~GLibLoopThread() {
  // stop joins the thread first, so the loop and context are released only after the thread no
  // longer uses them.
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void GLibLoopThread::post(std::function<void()> task) {
  if (serving_) postToContext(context_, std::move(task));
}

void GLibLoopThread::stop() {
  // Through the loop itself: a quit before the loop has started running would be lost.
  post([this] {
    serving_ = false;
    g_main_loop_quit(loop_);
  });
  // A thread cannot join itself. From a task on the loop, the quit takes effect after that task
  // returns.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  if (thread_.joinable()) thread_.join();
}

}  // namespace ltv::media
