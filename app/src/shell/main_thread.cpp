#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace tarnwick_shell {

void run_on_main_thread(std::function<void()> work) {
  using Job = std::function<void()>;
  // GLib owns the job until its destroy callback has run.
  auto job = std::make_unique<Job>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      job.release(), [](gpointer data) { std::unique_ptr<Job> owned(static_cast<Job*>(data)); });
}

}  // namespace tarnwick_shell
