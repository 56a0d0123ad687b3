/*
 * Gives GTK work to the thread that owns GLib's default main context. A task is moved to the heap
 * to outlive the call, runs once, and is deleted by the destroy callback.
 */
#include "app/shell/main_thread.hpp"

#include <memory>

#include <glib.h>

namespace vz::app::shell {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void run_on_main_loop(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vz::app::shell
