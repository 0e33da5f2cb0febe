#include "dns_resolver/mesh_names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace tarnwick_core::dns_resolver {

namespace {

bool valid_utf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_ZERO_ERROR || status == U_BUFFER_OVERFLOW_ERROR ||
         status == U_STRING_NOT_TERMINATED_WARNING;
}

}  // namespace

std::string mesh_name_key(std::string_view device_name) {
  if (device_name.size() < (1u << 30) && valid_utf8(device_name)) {
    // ICU's root locale applies the full mapping, including the one-to-many cases (U+0130
    // becomes "i" followed by a combining dot). ICU rather than GLib: the tunnel helper links
    // no GLib.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(device_name.data(), static_cast<int32_t>(device_name.size())));
    text.toLower(icu::Locale::getRoot());
    std::string lowered;
    text.toUTF8String(lowered);
    return lowered;
  }
  std::string out(device_name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tarnwick_core::dns_resolver
