// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick_core {

// The system's text for an errno value, e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// Reads the whole file. The error is the system's text only; callers add their context.
// `missing` is set when the failure was that the file does not exist.
Result<std::string> read_file(const std::filesystem::path& path, bool* missing = nullptr);

// Replaces `path` with `contents` through a temporary file in the same folder that is
// flushed to disk and renamed over the old one, so a crash leaves the old file or the new
// one, never a truncated one. New files get mode 0666 before the umask.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view contents);

// Creates the folder and any missing parents; the error is the system's text.
Result<void> create_folders(const std::filesystem::path& folder);

// What tells one version of a file or folder from another without reading it, as the C
// library tells a changed resolv.conf: replacing it (a new inode), rewriting it (its size or
// times) and adding to a folder all show. A path that cannot be looked at has the empty stamp.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& other) const;
};
FileStamp file_stamp(const std::string& path);

}  // namespace tarnwick_core
