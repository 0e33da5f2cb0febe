// The web interface, embedded into the program at build time: ui/ of the source tree, or the
// program's own stand-in page while ui/ has no index.html.
#pragma once

#include <span>
#include <string_view>

namespace tarnwick_shell {

struct EmbeddedFile {
  std::string_view path;  // below the interface's root, with a leading "/"
  std::string_view data;
};

std::span<const EmbeddedFile> embedded_files();

// The file at `path` ("/index.html"), or null.
const EmbeddedFile* find_embedded(std::string_view path);

// The content type by the file's extension; "application/octet-stream" for unknown ones.
std::string_view mime_type_for(std::string_view path);

}  // namespace tarnwick_shell
