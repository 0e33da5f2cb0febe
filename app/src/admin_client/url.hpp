// The pieces of an admin URL: the server address as the administrator typed it, path
// segments that no id can break out of, and query values that cannot start another key.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_app::admin {

// The address with every trailing "/" removed (slashes elsewhere stay), so an address typed
// with or without them gives the same URL.
std::string_view trim_trailing_slashes(std::string_view server_url);

// Every byte outside A-Z, a-z, 0-9 and "-._~" as "%" and two upper-case hex digits; non-ASCII
// text byte by byte from its UTF-8 form.
std::string percent_encode(std::string_view text);

// Whether a text id may stand as one path segment. Encoding leaves "." alone, and an id that
// is empty, "." or ".." would name the parent collection or the collection itself rather
// than one item of it.
bool usable_path_segment(std::string_view id);

// Whether a text may stand in a header value: no control characters (CR and LF would start
// another header, NUL would cut it short).
bool usable_header_value(std::string_view value);

}  // namespace tarnwick_app::admin
