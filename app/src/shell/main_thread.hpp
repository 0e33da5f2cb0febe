// Hands work to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace tarnwick_shell {

void run_on_main_thread(std::function<void()> work);

}  // namespace tarnwick_shell
