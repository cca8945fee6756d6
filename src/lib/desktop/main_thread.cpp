#include "lib/desktop/main_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>

namespace orrivel::desktop {
namespace {
std::atomic<std::thread::id> g_main_thread{};
}

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) return fn();
  using Fn = std::function<void()>;
  // g_main_context_invoke would run the function right here when no thread owns the context
  // (before the loop starts): GTK must only ever be touched from its own thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace orrivel::desktop
