// tarnwick: the desktop program. One window with the web interface, a tray icon, desktop
// notifications, and the async runtime that runs the commands. The tunnel runs in the tunnel
// helper, which the program starts at the first tunnel start; this program holds no privilege.
//
//   tarnwick [--autostart] [--automation]
//
// --autostart marks a launch at login: the window then opens only when the settings ask for
// it. --automation lets WebKitWebDriver drive the window; tests use it, nothing else should.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/here_commands.hpp"
#include "bridge/link_commands.hpp"
#include "config/log.hpp"
#include "control_msg/client_msg.hpp"
#include "runtime/blocking_roles.hpp"
#include "runtime/task.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/paths.hpp"
#include "shell/single_instance.hpp"
#include "shell/system_bus.hpp"
#include "shell/tray.hpp"
#include "tunnel_link/helper_link.hpp"
#include "tunnel_link/orphan_helpers.hpp"
#include "tunnel_link/supervisor.hpp"

namespace tarnwick_shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tc = tarnwick_core;

[[noreturn]] void fatal(const std::string& error) {
  tc::log_line("[tarnwick] error while running Tarnwick: {}", error);
  std::fprintf(stderr, "error while running Tarnwick: %s\n", error.c_str());
  std::exit(1);
}

// Whether `path` is `root` or lies inside it, after resolving both.
bool within(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  const fs::path r = fs::weakly_canonical(root, ec);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// What the window and the commands reach of the desktop.
class DesktopShell final : public tarnwick_app::ShellServices {
 public:
  explicit DesktopShell(std::optional<fs::path> icon) : icon_(std::move(icon)) {}

  void attach(MainWindow* window) { window_ = window; }

  tc::Result<void> open_url(std::string_view url) override {
    // Links from the page and the sign-in go to the browser, never to another handler.
    if (!tarnwick_app::is_web_address(url))
      return tc::fail("only http:// and https:// addresses are opened, not '{}'", url);
    return tarnwick_app::open_as_desktop_user(*this, std::string(url));
  }

  void notify(std::string_view title, std::string_view body) override {
    run_on_main_thread([title = std::string(title), body = std::string(body), this] {
      NotifyNotification* note =
          notify_notification_new(title.c_str(), body.c_str(), icon_ ? icon_->c_str() : nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(note, &error)) {
        tc::log_line("[tarnwick] notification failed: {}", error ? error->message : "unknown");
        if (error) g_error_free(error);
      }
      g_object_unref(note);
    });
  }

  void show_main_window() override {
    run_on_main_thread([this] {
      if (window_ != nullptr) window_->show();
    });
  }

  fs::path resource_dir() const override {
    return executable_folder() / ".." / "share" / "tarnwick";
  }

 private:
  std::optional<fs::path> icon_;
  MainWindow* window_ = nullptr;
};

class Program {
 public:
  Program(bool automation, std::optional<fs::path> icon)
      : automation_(automation),
        icon_(icon),
        shell_(icon),
        link_(io_.get_executor(), start_helper),
        context_{link_, pools_, config_folder().value_or(fs::path()), shell_},
        modules_(tarnwick_app::command_modules()),
        dispatcher_(context_, io_.get_executor(), modules_) {}

  // Start-up step 6 on: the guard, the window, the setup step and the event loop.
  int run(bool autostart) {
    // Without the guard this start cannot tell whether another one runs: it ends rather
    // than become a second instance.
    tc::Result<fs::path> folder = instance_folder();
    tc::Result<SingleInstance::Role> role =
        folder ? SingleInstance::acquire(instance_, *folder)
               : tc::Result<SingleInstance::Role>(std::move(folder).take_error());
    if (!role) {
      tc::log_line(
          "[tarnwick] single-instance guard unavailable: {} - not starting, as Tarnwick may "
          "already be running",
          role.error());
      return 1;
    }
    if (*role == SingleInstance::Role::kHandedOver) return 0;
    notify_init("Tarnwick");
    for (unsigned i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
    // A helper whose program died while it was stopped still holds the tunnel's device, port
    // and host changes: ended before the page can start a tunnel, and its journal undone by
    // the next helper (this one's, when nothing starts a tunnel).
    if (tc::tunnel_link::end_orphaned_helpers() > 0) {
      tc::runtime::Task::spawn(
          io_.get_executor(),
          [](tc::tunnel_link::HelperLink& link) -> boost::asio::awaitable<void> {
            (void)co_await link.clean_up();
          }(link_));
    }

    MainWindowHooks hooks;
    hooks.command = [this](std::string name, std::string args, tarnwick_app::Reply reply) {
      tarnwick_app::dispatch_ui_command(dispatcher_, name, std::move(args), std::move(reply));
    };
    hooks.close_requested = [this] { handle_close_requested(); };
    hooks.open_external = [this](const std::string& uri) { (void)shell_.open_url(uri); };
    hooks.open_path = [this](const std::string& path) { return open_path(path); };
    hooks.automation_closed = [this] { start_quit(); };
    hooks.notify = [this](const std::string& title, const std::string& body) {
      shell_.notify(title, body);
    };
    const fs::path data_dir = context_.config_dir.empty() ? fs::path("/tmp") : context_.config_dir;
    window_ = std::make_unique<MainWindow>(std::move(hooks), data_dir, automation_);
    shell_.attach(window_.get());
    tc::Result<void> listening = instance_.listen([this] { window_->show(); });
    if (!listening)
      tc::log_line("[tarnwick] single-instance guard unavailable: {}", listening.error());
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(
          signal,
          [](gpointer self) -> gboolean {
            static_cast<Program*>(self)->start_quit();
            return G_SOURCE_CONTINUE;
          },
          this);
    }

    tc::Result<void> setup = setup_app(autostart);
    if (!setup) fatal(setup.error());
    gtk_main();
    // The quit task has run the teardown; what is left holds nothing of the host's.
    work_.reset();
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    // Detached tasks (the watchdog) still hold references into this object: end here rather
    // than unwind them.
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  tc::Result<void> setup_app(bool autostart) {
    if (icon_) gtk_window_set_default_icon_from_file(icon_->c_str(), nullptr);
    tc::Result<std::unique_ptr<Tray>> tray =
        Tray::build(icon_, [this](std::string_view id) { handle_tray_menu(id); });
    if (!tray) return std::move(tray).take_error();
    tray_ = std::move(*tray);

    if (!autostart) {
      window_->show();
    } else {
      tc::Result<tc::AppSettings> settings = load_settings();
      if (settings && settings->show_ui_at_login) window_->show();
    }

    // The watchdog runs for the life of the process, in the program rather than the helper,
    // so that it outlives any one helper.
    tc::tunnel_link::SupervisorEnv supervision;
    supervision.load_settings = settings_or_default;
    supervision.show_notification = [this](std::string_view title, std::string_view body) {
      shell_.notify(title, body);
    };
    watchdog_ = tc::tunnel_link::spawn_watchdog(io_.get_executor(), link_, std::move(supervision));
    return {};
  }

  // The first helper program that exists; an error naming every place looked in otherwise.
  static tc::Result<tc::tunnel_link::HelperChild> start_helper() {
    const std::vector<fs::path> candidates = helper_candidates();
    for (const fs::path& candidate : candidates) {
      std::error_code ec;
      if (fs::exists(candidate, ec))
        return tc::tunnel_link::spawn_helper(candidate, helper_journal_folder());
    }
    return tc::Error{tc::tunnel_link::missing_helper_error(candidates)};
  }

  void handle_close_requested() {
    // Only a folder that cannot be made fails the load; the window then stays too.
    tc::Result<tc::AppSettings> settings = load_settings();
    if (!settings || settings->stay_connected_after_quitting) {
      window_->hide();
      return;
    }
    start_quit();
  }

  void handle_tray_menu(std::string_view id) {
    if (id == "show") {
      window_->show();
    } else if (id == "quit") {
      start_quit();
    }
  }

  void start_quit() { tc::runtime::Task::spawn(io_.get_executor(), quit_app()); }

  asio::awaitable<void> quit_app() {
    // The helper takes its tunnel down before it answers; one that does not answer in time is
    // ended, so the quit never waits on it.
    co_await link_.quit();
    exit_app();
  }

  // The event loop's end runs the rest of the clean-up in run().
  void exit_app() {
    run_on_main_thread([] { gtk_main_quit(); });
  }

  tc::Result<void> open_path(const std::string& path) {
    const fs::path target(path);
    const bool allowed = target.is_absolute() &&
                         ((!context_.config_dir.empty() && within(target, context_.config_dir)) ||
                          within(target, tc::log_file_path()));
    if (!allowed)
      return tc::fail("cannot open {}: only the configuration folder and the log file", path);
    return tarnwick_app::open_as_desktop_user(shell_, fs::weakly_canonical(target).string());
  }

  bool automation_;
  std::optional<fs::path> icon_;
  tc::runtime::BlockingRoles pools_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> workers_;
  DesktopShell shell_;
  tc::tunnel_link::HelperLink link_;
  tc::runtime::Task watchdog_;
  tarnwick_app::CommandContext context_;
  std::vector<tarnwick_app::CommandTable> modules_;
  tarnwick_app::Dispatcher dispatcher_;
  SingleInstance instance_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Tray> tray_;
};

}  // namespace

int run_app(int argc, char** argv) {
  // Steps 1 to 3: logging, the log file, the panic hook.
  tc::start_logging();
  tc::install_panic_hook();
  // Step 4: the version the coordination server sees in the hello and the enrolment.
  tc::store_client_version(tarnwick_app::kAppVersion);
  // Where each start begins in a log that many starts (and several users' helpers) share.
  tc::log_line(tc::start_line("Tarnwick", tarnwick_app::kAppVersion,
                              config_folder().value_or(fs::path()), "configuration folder"));
  // Step 5: the program path counts too; only the exact text is the flag.
  bool autostart = false;
  bool automation = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    autostart = autostart || arg == "--autostart";
    automation = automation || arg == "--automation";
  }
  (void)check_system_bus();
  if (!gtk_init_check(&argc, &argv)) fatal("cannot open the display");
  Program program(automation, icon_file());
  return program.run(autostart);
}

}  // namespace tarnwick_shell

int main(int argc, char** argv) {
  const int code = tarnwick_shell::run_app(argc, argv);
  // GTK and WebKit keep objects to the end of the process; nothing is left to release
  // properly once the quit sequence has run, and a leak checker would only count them.
  std::fflush(nullptr);
  std::_Exit(code);
}
