#pragma once

// Tasks for a GLib main loop from any thread: the task runs on the thread that runs the
// context's loop, later (also when posted from there), in the order posted. A task not run by
// the time the context goes away is released with it.

#include <functional>

#include <glib.h>

namespace ltv::media {

inline void postToContext(GMainContext* context, std::function<void()> task, int priority = G_PRIORITY_DEFAULT_IDLE) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace ltv::media
