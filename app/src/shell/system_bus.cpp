#include "shell/system_bus.hpp"

#include <gio/gio.h>

#include "config/log.hpp"

namespace tarnwick_shell {
namespace {

// Libraries that found no bus hand the missing connection on to a proxy, which asserts; the
// line of check_system_bus has said what that costs. Every other complaint is printed as
// GLib would.
void drop_missing_bus_assertions(const gchar* domain, GLogLevelFlags level, const gchar* message,
                                 gpointer) {
  if (message != nullptr && g_str_has_prefix(message, "g_dbus_proxy_new: assertion ")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

bool check_system_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus != nullptr) {
    // The shared connection would otherwise end the whole program when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    return true;
  }
  tarnwick_core::log_line(
      "[tarnwick] no system bus ({}) - going without what is reached over it: systemd-resolved "
      "taking the mesh names, and realtime priority for the page's threads",
      error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, drop_missing_bus_assertions, nullptr);
  return false;
}

}  // namespace tarnwick_shell
