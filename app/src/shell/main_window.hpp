// The one window: frameless, 820 x 620 (at least 680 x 480), created hidden, holding a web
// view that shows the embedded interface from the tarnwick:// scheme. The page reaches the
// program through two script message handlers with reply: "tarnwick" for the commands and
// "tarnwickWindow" for the window, opening a path and the diagnostic programs (the wire
// format is described in main_window.cpp). Calls are taken only from pages of our own scheme,
// and navigation to anything else is refused (http and https open in the user's browser).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"

namespace tarnwick_shell {

struct PendingReply;

inline constexpr const char* kStartUri = "tarnwick://app/index.html";

struct MainWindowHooks {
  // One command call from the page; the reply may come from any thread.
  std::function<void(std::string name, std::string args, tarnwick_app::Reply reply)> command;
  // The window was asked to close (its own button or the window manager).
  std::function<void()> close_requested;
  // An http(s) address the page tried to navigate to.
  std::function<void(const std::string& uri)> open_external;
  // A path the page asked to open; answers the error text or nothing.
  std::function<tarnwick_core::Result<void>(const std::string& path)> open_path;
  // The automation session closed the window (WebDriver's end of session): the program ends.
  std::function<void()> automation_closed;
  // A notification the page shows; it goes out through the program's own notification service.
  std::function<void(const std::string& title, const std::string& body)> notify;
};

class MainWindow {
 public:
  // `data_dir` holds the web view's persistent data (local storage); `automation` lets
  // WebKitWebDriver drive this window (tests only).
  MainWindow(MainWindowHooks hooks, const std::filesystem::path& data_dir, bool automation);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Main thread only.
  void show();
  void hide();
  bool visible() const;
  GtkWindow* window() const { return GTK_WINDOW(window_); }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_command(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_window_call(WebKitUserContentManager*, JSCValue* message,
                                 WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification,
                                       gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);

  // One call of the window interface: its answer, or none when `pending` is answered later.
  std::optional<tarnwick_app::CommandResult> window_call(
      const std::string& op, const tarnwick_app::CommandArgs& args,
      const std::shared_ptr<PendingReply>& pending);
  tarnwick_app::CommandResult spawn(const std::vector<std::string>& argv);
  bool from_our_page() const;
  // The call's reply, or null when the call does not come from our own page (it has then
  // been answered with the refusal).
  std::shared_ptr<PendingReply> accept(JSCValue* message, WebKitScriptMessageReply* reply) const;

  MainWindowHooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::uint64_t last_spawn_id_ = 0;
};

}  // namespace tarnwick_shell
