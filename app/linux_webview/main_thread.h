#pragma once
// Running work on the GTK main thread: jobs run in the order they were
// queued, from an idle source of the default main context.

#include <functional>

#include "app/linux_webview/main_queue.h"

namespace webview {

void run_on_main(std::move_only_function<void()> job);
// The queue behind run_on_main (page links share it to keep one order).
MainQueue& main_queue();
// True on the thread that runs the GTK event loop (marked by App::run).
bool on_main_thread();
void mark_main_thread();

}  // namespace webview
