/*
 * Holds the process's single main queue and main-thread identity. Each wake adds a one-shot
 * default-priority idle source that drains the queue. mark_main_thread must run on the GTK thread
 * before run_or_push can run jobs inline.
 */
#include "app/linux_webview/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace webview {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean drain_main_queue(gpointer) {
  main_queue().drain();
  return G_SOURCE_REMOVE;
}

}  // namespace

MainQueue& main_queue() {
  // Default priority, not idle priority: replies must not wait behind
  // painting and layout.
  static MainQueue queue([] { g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr); });
  return queue;
}

void run_on_main(std::move_only_function<void()> job) { main_queue().push(std::move(job)); }

void mark_main_thread() {
  g_main_thread = std::this_thread::get_id();
  main_queue().set_owner(std::this_thread::get_id());
}

bool on_main_thread() {
  // Also true on whichever thread currently owns the default main context, even before
  // mark_main_thread.
  return g_main_thread.load() == std::this_thread::get_id() || g_main_context_is_owner(g_main_context_default()) != 0;
}

}  // namespace webview
