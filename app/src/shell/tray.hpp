// The tray icon with its menu "Show Tarnwick" (id "show"), a separator and "Quit" (id "quit"),
// the tooltip "Tarnwick" and no label. Published as a StatusNotifierItem with its menu over
// D-Bus (Ayatana AppIndicator); where no tray host runs, the library falls back to the older
// system tray. Lives as long as the program.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick_shell {

class Tray {
 public:
  // `on_item` gets the id of the chosen item, on the main thread.
  static tarnwick_core::Result<std::unique_ptr<Tray>> build(
      const std::optional<std::filesystem::path>& icon,
      std::function<void(std::string_view)> on_item);
  Tray() = default;
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::function<void(std::string_view)> on_item_;
};

}  // namespace tarnwick_shell
