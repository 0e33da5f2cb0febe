/*
 * Serves lookups over the embedded interface files: one finds a file by path, the other picks its
 * content type.
 */
#include "shell/embedded_files.hpp"

namespace tarnwick_shell {

const EmbeddedFile* find_embedded(std::string_view path) {
  for (const EmbeddedFile& file : embedded_files()) {
    // Paths must match exactly, including the leading "/" and letter case.
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".woff2", "font/woff2"}, {".json", "application/json"}, {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  };
  for (const Type& type : kTypes) {
    // The dot is part of the comparison, so "/app.mjs" does not match ".js" and the table's order
    // does not matter.
    if (path.ends_with(type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

}  // namespace tarnwick_shell
