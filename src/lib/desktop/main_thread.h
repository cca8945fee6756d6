// Hands work to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace orrivel::desktop {

// Records the calling thread as the one that runs GTK (the thread of gtk_init).
void mark_main_thread();
bool on_main_thread();

// Runs `fn` at once on the GTK thread, otherwise queues it on the default main context for the
// next iteration of the main loop. Never runs it on another thread, even while no loop runs.
void run_on_main(std::function<void()> fn);

}  // namespace orrivel::desktop
