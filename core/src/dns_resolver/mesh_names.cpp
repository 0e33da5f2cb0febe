#include "dns_resolver/mesh_names.hpp"

#include <memory>

#include <glib.h>

namespace tarnwick_core::dns_resolver {

std::string mesh_name_key(std::string_view device_name) {
  const auto size = static_cast<gssize>(device_name.size());
  if (g_utf8_validate(device_name.data(), size, nullptr)) {
    // GLib applies the full mapping, including the one-to-many cases (U+0130 becomes "i"
    // followed by a combining dot).
    const std::unique_ptr<gchar, decltype(&g_free)> lowered(
        g_utf8_strdown(device_name.data(), size), &g_free);
    if (lowered) return std::string(lowered.get());
  }
  std::string out(device_name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tarnwick_core::dns_resolver
