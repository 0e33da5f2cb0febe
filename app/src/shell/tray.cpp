#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "config/log.hpp"

namespace tarnwick_shell {

struct Tray::Parts {
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;
};

tarnwick_core::Result<std::unique_ptr<Tray>> Tray::build(
    const std::optional<std::filesystem::path>& icon,
    std::function<void(std::string_view)> on_item) {
  auto tray = std::make_unique<Tray>();
  tray->parts_ = std::make_unique<Parts>();
  tray->on_item_ = std::move(on_item);

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return tarnwick_core::Error{"cannot create the tray menu"};
  tray->parts_->menu = GTK_WIDGET(g_object_ref_sink(menu));
  struct Item {
    const char* id;
    const char* label;
  };
  const Item items[] = {{"show", "Show Tarnwick"}, {nullptr, nullptr}, {"quit", "Quit"}};
  for (const Item& item : items) {
    GtkWidget* widget =
        item.id ? gtk_menu_item_new_with_label(item.label) : gtk_separator_menu_item_new();
    if (item.id) {
      // The id lives in static storage; the tray outlives its menu items.
      g_object_set_data(G_OBJECT(widget), "tarnwick-id", const_cast<char*>(item.id));
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer self) {
                         const char* id = static_cast<const char*>(
                             g_object_get_data(G_OBJECT(activated), "tarnwick-id"));
                         static_cast<Tray*>(self)->on_item_(id);
                       }),
                       tray.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }

  std::string icon_name;
  if (icon) {
    icon_name = icon->string();
  } else {
    tarnwick_core::log_line(
        "[tarnwick] no default window icon configured - tray icon will be blank");
  }
  AppIndicator* indicator =
      app_indicator_new("tarnwick", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return tarnwick_core::Error{"cannot create the tray icon"};
  tray->parts_->indicator = indicator;
  // The title is what tray hosts show as the tooltip; no label stands next to the icon.
  app_indicator_set_title(indicator, "Tarnwick");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (parts_ && parts_->indicator) g_object_unref(parts_->indicator);
  if (parts_ && parts_->menu) g_object_unref(parts_->menu);
}

}  // namespace tarnwick_shell
