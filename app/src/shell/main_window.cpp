#include "shell/main_window.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "bridge/command_args.hpp"
#include "bridge/diagnostics.hpp"
#include "config/log.hpp"
#include "json/writer.hpp"
#include "shell/embedded_files.hpp"
#include "shell/main_thread.hpp"
#include "shell/program_runner.hpp"

namespace tarnwick_shell {

using tarnwick_core::Result;

namespace {

constexpr std::string_view kOwnPrefix = "tarnwick://app/";
// The slate theme's page background (tarnwick.css --bg), drawn before the page is.
constexpr const char* kPageBackground = "#0b1d2a";

// The wire format, which the page's own bridge module speaks as well:
//   tarnwick.postMessage({cmd, args})        -> {ok: true, value} | {ok: false, error}
//   tarnwickWindow.postMessage({op, args})   -> the same; ops minimize, maximize, unmaximize,
//     is_maximized, close, start_drag {x, y, button}, open_path {path}, run {program, args}
//     (-> {code, stdout, stderr}) and spawn {program, args} (-> {id}, then events
//     {id, kind: "stdout" | "stderr" | "close", data} to window.tarnwickShellEvent and as a
//     "tarnwick-shell" DOM event).
// This script, loaded before any of the page's, adds window.tarnwick with promises that
// resolve with the value or reject with the plain error text.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const handlers = window.webkit.messageHandlers;
  const answer = (reply) => reply.ok ? reply.value : Promise.reject(String(reply.error));
  const invoke = (cmd, args) =>
    handlers.tarnwick.postMessage({cmd: String(cmd), args: args ?? {}}).then(answer);
  const win = (op, args) => handlers.tarnwickWindow.postMessage({op, args: args ?? {}}).then(answer);
  const listeners = new Map();
  // Output can come before the page has read the spawn's id: held, a bounded few, until then.
  const early = new Map();
  const deliver = (id, kind, data) => {
    const on = listeners.get(id);
    if (!on) {
      if (!early.has(id)) {
        if (early.size >= 8) early.delete(early.keys().next().value);
        early.set(id, []);
      }
      if (early.get(id).length < 256) early.get(id).push([kind, data]);
      return;
    }
    if (kind === 'close') listeners.delete(id);
    if (on[kind]) on[kind](kind === 'close' ? Number(data) : data);
  };
  window.addEventListener('tarnwick-shell', (event) => {
    const {id, kind, data} = event.detail;
    deliver(id, kind, data);
  });
  Object.defineProperty(window, 'tarnwick', {value: Object.freeze({
    invoke,
    openPath: (path) => win('open_path', {path: String(path)}),
    // The diagnostics: run(program, args) -> {code, stdout, stderr}; spawn(program, args,
    // {stdout(text), stderr(text), close(code)}) streams the output.
    shell: Object.freeze({
      run: (program, args) => win('run', {program, args}),
      spawn: (program, args, on) => win('spawn', {program, args}).then(({id}) => {
        listeners.set(id, on || {});
        const held = early.get(id) || [];
        early.delete(id);
        for (const [kind, data] of held) deliver(id, kind, data);
        return id;
      }),
    }),
    window: Object.freeze({
      startDragging: (x, y, button) => win('start_drag', {x, y, button}),
      minimize: () => win('minimize'),
      maximize: () => win('maximize'),
      unmaximize: () => win('unmaximize'),
      close: () => win('close'),
      isMaximized: () => win('is_maximized'),
    }),
  })});
})();
)JS";

}  // namespace

// One reply to the page, kept alive until it is answered on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // {ok:true, value} or {ok:false, error}; the bridge script turns the second into a
  // rejection with the plain text.
  void answer(const tarnwick_app::CommandResult& result) {
    const std::string text = tarnwick_app::page_reply(result);
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    if (value == nullptr) {
      // A handler answered text that is not JSON: report it instead of hanging the page.
      const std::string error = tarnwick_app::page_reply(tarnwick_core::fail("invalid reply"));
      value = jsc_value_new_from_json(context, error.c_str());
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

namespace {

// The property as JSON text; empty when absent.
std::string json_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return {};
  JSCValue* property = jsc_value_object_get_property(object, name);
  std::string out;
  if (property != nullptr && !jsc_value_is_undefined(property)) {
    char* text = jsc_value_to_json(property, 0);
    if (text != nullptr) out = text;
    g_free(text);
  }
  if (property != nullptr) g_object_unref(property);
  return out;
}

std::string string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return {};
  JSCValue* property = jsc_value_object_get_property(object, name);
  std::string out;
  if (property != nullptr && jsc_value_is_string(property)) {
    char* text = jsc_value_to_string(property);
    out = text;
    g_free(text);
  }
  if (property != nullptr) g_object_unref(property);
  return out;
}

}  // namespace

MainWindow::MainWindow(MainWindowHooks hooks, const std::filesystem::path& data_dir,
                       bool automation)
    : hooks_(std::move(hooks)) {
  const std::string data = (data_dir / "webview").string();
  const std::string cache = (data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "tarnwick", &MainWindow::serve, this, nullptr);
  // Secure, so that the page counts as a secure context: local storage and the clipboard.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarnwick");
  // Desktop notifications are the one right the page holds from the start.
  WebKitSecurityOrigin* own_origin = webkit_security_origin_new_for_uri(kStartUri);
  GList* allowed = g_list_append(nullptr, own_origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(own_origin);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::tarnwick", G_CALLBACK(on_command),
                   this);
  g_signal_connect(content, "script-message-with-reply-received::tarnwickWindow",
                   G_CALLBACK(on_window_call), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarnwick",
                                                                         nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarnwickWindow",
                                                                         nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content,
                                       "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  // Until the web process has drawn the page (seconds on a cold start) the view and the
  // window show this colour, the dark themes' background, rather than white.
  GdkRGBA page_background{};
  gdk_rgba_parse(&page_background, kPageBackground);
  webkit_web_view_set_background_color(view_, &page_background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(on_show_notification), this);
  // Only a driven window may be closed from the web side; the page's own close button goes
  // through the close listener instead.
  if (automation) g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

  // The page is dark in both its themes; the lists that native controls open (a select's)
  // are drawn by the toolkit, which follows this and not the page.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, "main");
  gtk_window_set_title(GTK_WINDOW(window_), "Tarnwick");
  gtk_window_set_default_size(GTK_WINDOW(window_), 820, 620);
  GdkGeometry minimum{};
  minimum.min_width = 680;
  minimum.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  // The page draws its own title bar and window buttons.
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  GtkCssProvider* window_style = gtk_css_provider_new();
  const std::string window_css =
      std::string("window#main { background-color: ") + kPageBackground + "; }";
  gtk_css_provider_load_from_data(window_style, window_css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(window_style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(window_style);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  webkit_web_view_load_uri(view_, kStartUri);
}

void MainWindow::show() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::hide() {
  gtk_widget_hide(window_);
}

bool MainWindow::visible() const {
  return gtk_widget_get_visible(window_);
}

std::shared_ptr<PendingReply> MainWindow::accept(JSCValue* message,
                                                 WebKitScriptMessageReply* reply) const {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  if (from_our_page()) return pending;
  pending->answer(tarnwick_core::Error{"calls are taken only from the program's own pages"});
  return nullptr;
}

bool MainWindow::from_our_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && std::string_view(uri).starts_with(kOwnPrefix);
}

void MainWindow::serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedFile* file = uri.starts_with(kOwnPrefix) ? find_embedded(path) : nullptr;
  if (file == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->data.size()),
                                   std::string(mime_type_for(path)).c_str());
  g_object_unref(stream);
}

gboolean MainWindow::on_command(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  std::shared_ptr<PendingReply> pending = self->accept(message, reply);
  if (!pending) return TRUE;
  std::string name = string_property(message, "cmd");
  std::string args = json_property(message, "args");
  self->hooks_.command(
      std::move(name), std::move(args), [pending](tarnwick_app::CommandResult result) {
        run_on_main_thread([pending, result = std::move(result)] { pending->answer(result); });
      });
  return TRUE;
}

gboolean MainWindow::on_window_call(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  std::shared_ptr<PendingReply> pending = self->accept(message, reply);
  if (!pending) return TRUE;
  const std::string op = string_property(message, "op");
  Result<tarnwick_app::CommandArgs> args =
      tarnwick_app::CommandArgs::parse("window " + op, json_property(message, "args"));
  if (!args) {
    pending->answer(std::move(args).take_error());
    return TRUE;
  }
  std::optional<tarnwick_app::CommandResult> now = self->window_call(op, *args, pending);
  if (now) pending->answer(*now);
  return TRUE;
}

std::optional<tarnwick_app::CommandResult> MainWindow::window_call(
    const std::string& op, const tarnwick_app::CommandArgs& args,
    const std::shared_ptr<PendingReply>& pending) {
  GtkWindow* window = GTK_WINDOW(window_);
  const std::string null = "null";
  if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "maximize") {
    gtk_window_maximize(window);
  } else if (op == "unmaximize") {
    gtk_window_unmaximize(window);
  } else if (op == "is_maximized") {
    return std::string(gtk_window_is_maximized(window) ? "true" : "false");
  } else if (op == "close") {
    // The same as the window manager's close: the close listener decides.
    if (hooks_.close_requested) hooks_.close_requested();
  } else if (op == "start_drag") {
    // The pointer's own position: the page's coordinates are in its zoomed CSS pixels.
    Result<std::optional<std::int64_t>> button = args.optional<std::int64_t>("button");
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    const gint gdk_button = button && *button ? static_cast<gint>(**button) + 1 : 1;
    gtk_window_begin_move_drag(window, gdk_button, x, y, GDK_CURRENT_TIME);
  } else if (op == "open_path") {
    Result<std::string> path = args.required<std::string>("path");
    if (!path) return std::move(path).take_error();
    Result<void> opened = hooks_.open_path(*path);
    if (!opened) return std::move(opened).take_error();
  } else if (op == "run" || op == "spawn") {
    Result<std::string> program = args.required<std::string>("program");
    if (!program) return std::move(program).take_error();
    Result<std::vector<std::string>> list = args.required<std::vector<std::string>>("args");
    if (!list) return std::move(list).take_error();
    Result<std::vector<std::string>> argv = tarnwick_app::diagnostic_argv(*program, *list);
    if (!argv) return std::move(argv).take_error();
    if (op == "spawn") return spawn(*argv);
    run_program(*argv, [pending](Result<ProgramOutput> output) {
      if (!output) {
        pending->answer(std::move(output).take_error());
        return;
      }
      tarnwick_core::json::Writer w;
      w.begin_object().key("code").value(output->code);
      w.key("stdout").value(output->stdout_text).key("stderr").value(output->stderr_text);
      w.end_object();
      pending->answer(std::move(w).text());
    });
    return std::nullopt;  // answered when the program has ended
  } else {
    return tarnwick_core::fail("unknown window operation {}", op);
  }
  return null;
}

tarnwick_app::CommandResult MainWindow::spawn(const std::vector<std::string>& argv) {
  const std::uint64_t id = ++last_spawn_id_;
  Result<void> started = spawn_program(argv, [this, id](const std::string& kind,
                                                        const std::string& data) {
    tarnwick_core::json::Writer event;
    event.begin_object().key("id").value(id).key("kind").value(kind).key("data").value(data);
    event.end_object();
    const std::string script =
        "(() => { const e = " + event.text() +
        "; window.dispatchEvent(new CustomEvent('tarnwick-shell', {detail: e}));"
        " if (typeof window.tarnwickShellEvent === 'function') window.tarnwickShellEvent(e); })()";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
  if (!started) return std::move(started).take_error();
  return "{\"id\":" + std::to_string(id) + "}";
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self_ptr) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  auto* self = static_cast<MainWindow*>(self_ptr);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      std::string_view(uri).starts_with(kOwnPrefix)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  tarnwick_core::log_line("[tarnwick] refused navigation to {}", uri);
  // Only a click of the user hands a web address to the browser, never a page's own redirect.
  if ((uri.starts_with("https://") || uri.starts_with("http://")) &&
      webkit_navigation_action_is_user_gesture(action) && self->hooks_.open_external) {
    self->hooks_.open_external(uri);
  }
  return TRUE;
}

gboolean MainWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Desktop notifications are the one right the page may ask for.
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean MainWindow::on_show_notification(WebKitWebView*, WebKitNotification* notification,
                                          gpointer self_ptr) {
  // The web engine's own sender connects to the notification service only when the first
  // notification comes, and drops that one while it connects; the program's sender waits for
  // its connection, so the page's first notification is not lost.
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (!self->hooks_.notify) return FALSE;
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  self->hooks_.notify(title ? title : "", body ? body : "");
  return TRUE;
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (self->hooks_.close_requested) self->hooks_.close_requested();
  return TRUE;  // the listener hides the window or quits; the close itself is cancelled
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tarnwick");
  webkit_application_info_set_version(info, 0, 18, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

void MainWindow::on_view_close(WebKitWebView*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (self->hooks_.automation_closed) self->hooks_.automation_closed();
}

WebKitWebView* MainWindow::on_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  self->show();
  return self->view_;
}

}  // namespace tarnwick_shell
