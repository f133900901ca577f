#include "platform/media/GLibLoopThread.hpp"

#include <glib.h>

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
    serving_ = false;
    g_main_context_pop_thread_default(context_);
  });
}

GLibLoopThread::~GLibLoopThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void GLibLoopThread::post(std::function<void()> task) {
  if (!serving_) return;
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void GLibLoopThread::stop() {
  // Through the loop itself: a quit before the loop has started running would be lost.
  post([this] {
    serving_ = false;
    g_main_loop_quit(loop_);
  });
  if (thread_.get_id() == std::this_thread::get_id()) return;
  if (thread_.joinable()) thread_.join();
}

}  // namespace ltv::media
