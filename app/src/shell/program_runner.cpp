#include "shell/program_runner.hpp"

#include <gio/gio.h>

#include <memory>

#include "os_routes/command.hpp"

namespace tarnwick_shell {
namespace {

// Programs streaming at once; a page cannot start more than this.
constexpr int kMaxSpawned = 8;
int spawned_count = 0;

std::string lossy(GBytes* bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return tarnwick_core::os_routes::utf8_lossy(std::string_view(data, size));
}

tarnwick_core::Result<GSubprocess*> start(const std::vector<std::string>& argv) {
  std::vector<const char*> raw;
  for (const std::string& arg : argv) raw.push_back(arg.c_str());
  raw.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process =
      g_subprocess_newv(raw.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDERR_PIPE),
                        &error);
  if (process == nullptr) {
    tarnwick_core::Error failure{error ? error->message : "cannot start"};
    if (error) g_error_free(error);
    return failure;
  }
  return process;
}

int exit_code(GSubprocess* process) {
  return g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
}

struct Run {
  Run(GSubprocess* p, std::function<void(tarnwick_core::Result<ProgramOutput>)> d)
      : process(p), done(std::move(d)) {}
  ~Run() { g_object_unref(process); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  GSubprocess* process;
  std::function<void(tarnwick_core::Result<ProgramOutput>)> done;
};

// One streamed program; each pending read and the final wait hold a reference.
struct Stream {
  Stream(GSubprocess* p, std::function<void(const std::string&, const std::string&)> e)
      : process(p), event(std::move(e)) {
    ++spawned_count;
  }
  ~Stream() {
    g_object_unref(process);
    --spawned_count;
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  GSubprocess* process;
  std::function<void(const std::string&, const std::string&)> event;
  int open_pipes = 2;
};

struct PendingRead {
  std::shared_ptr<Stream> stream;
  GInputStream* pipe;
  const char* kind;
};

void read_next(std::unique_ptr<PendingRead> pending);

void on_exit(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Stream>> holder(static_cast<std::shared_ptr<Stream>*>(data));
  Stream& stream = **holder;
  g_subprocess_wait_finish(stream.process, result, nullptr);
  stream.event("close", std::to_string(exit_code(stream.process)));
}

void on_read(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(data));
  GBytes* bytes = g_input_stream_read_bytes_finish(pending->pipe, result, nullptr);
  if (bytes != nullptr && g_bytes_get_size(bytes) > 0) {
    pending->stream->event(pending->kind, lossy(bytes));
    g_bytes_unref(bytes);
    read_next(std::move(pending));
    return;
  }
  if (bytes != nullptr) g_bytes_unref(bytes);
  // Both pipes at their end: the program has closed its output; wait for its status.
  if (--pending->stream->open_pipes == 0) {
    auto holder = std::make_unique<std::shared_ptr<Stream>>(pending->stream);
    g_subprocess_wait_async(pending->stream->process, nullptr, on_exit, holder.release());
  }
}

void read_next(std::unique_ptr<PendingRead> pending) {
  GInputStream* pipe = pending->pipe;
  g_input_stream_read_bytes_async(pipe, 4096, G_PRIORITY_DEFAULT, nullptr, on_read,
                                  pending.release());
}

}  // namespace

void run_program(const std::vector<std::string>& argv,
                 std::function<void(tarnwick_core::Result<ProgramOutput>)> done) {
  tarnwick_core::Result<GSubprocess*> process = start(argv);
  if (!process) {
    done(std::move(process).take_error());
    return;
  }
  auto run = std::make_unique<Run>(*process, std::move(done));
  g_subprocess_communicate_async(
      *process, nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Run> owned(static_cast<Run*>(data));
        GBytes* out = nullptr;
        GBytes* err = nullptr;
        GError* error = nullptr;
        if (!g_subprocess_communicate_finish(owned->process, result, &out, &err, &error)) {
          owned->done(tarnwick_core::Error{error ? error->message : "failed"});
          if (error) g_error_free(error);
          return;
        }
        ProgramOutput output{exit_code(owned->process), lossy(out), lossy(err)};
        if (out) g_bytes_unref(out);
        if (err) g_bytes_unref(err);
        owned->done(std::move(output));
      },
      run.release());
}

tarnwick_core::Result<void> spawn_program(
    const std::vector<std::string>& argv,
    std::function<void(const std::string& kind, const std::string& data)> event) {
  if (spawned_count >= kMaxSpawned) return tarnwick_core::Error{"too many programs running"};
  tarnwick_core::Result<GSubprocess*> process = start(argv);
  if (!process) return std::move(process).take_error();
  auto stream = std::make_shared<Stream>(*process, std::move(event));
  read_next(std::make_unique<PendingRead>(
      PendingRead{stream, g_subprocess_get_stdout_pipe(*process), "stdout"}));
  read_next(std::make_unique<PendingRead>(
      PendingRead{stream, g_subprocess_get_stderr_pipe(*process), "stderr"}));
  return {};
}

}  // namespace tarnwick_shell
