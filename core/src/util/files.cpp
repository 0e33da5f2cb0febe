/*
 * Reads and replaces whole files through POSIX calls, creates folders and takes stamps that reveal
 * a changed file. A write goes through a randomly named sibling file in a fixed order: write,
 * flush, close, rename, flush the folder. Failures up to the rename remove the sibling and leave
 * the target as it was. Errors carry the system's text, built from an errno value saved before
 * cleanup can overwrite it.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "crypto/random.hpp"
#include "util/unique_fd.hpp"

namespace tarnwick_core {
namespace {

using Fd = UniqueFd;

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

Result<std::string> read_file(const std::filesystem::path& path, bool* missing) {
  if (missing) *missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    // A path component that is a file means the file cannot exist either.
    if (missing) *missing = e == ENOENT || e == ENOTDIR;
    return Error{os_error_text(e)};
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  std::uint8_t nonce[6];
  crypto::random_bytes(nonce);
  std::string suffix = ".tmp-";
  for (std::uint8_t b : nonce) {
    // Each byte gives two hex digits, high half first: 0xA7 becomes "a7", so six bytes make twelve
    // digits.
    suffix += "0123456789abcdef"[b >> 4];
    suffix += "0123456789abcdef"[b & 15];
  }
  std::filesystem::path tmp = path;
  tmp += suffix;
  // O_EXCL makes the open fail when the name is already taken, so another writer's temporary file
  // is never reused.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return Error{os_error_text(errno)};

  // Usable only while the descriptor is open. The error number comes in by value because close and
  // unlink may change errno.
  auto fail_and_remove = [&](int e) -> Result<void> {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return Error{os_error_text(e)};
  };
  // An existing file keeps its permission bits across the replacement.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) (void)::fchmod(fd.get(), old.st_mode & 07777);

  std::size_t done = 0;
  // A write may take only part of the data, so the loop goes on from what was accepted; an
  // interrupted call is repeated.
  while (done < contents.size()) {
    ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The contents must be on disk before the rename, or a crash could leave the new name on
  // incomplete data.
  if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
  // Closing can still report a write error. The descriptor is already released at this point, so
  // fail_and_remove, which closes it, must not be used from here on.
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error{os_error_text(e)};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error{os_error_text(e)};
  }
  // The rename itself must reach the disk too, or a crash could bring back the old name.
  std::filesystem::path dir = path.parent_path();
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place, so a failure to flush the folder is not reported.
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return {};
}

Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error{os_error_text(ec.value())};
  return {};
}

bool FileStamp::operator==(const FileStamp& other) const {
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && same(modified, other.modified) && same(changed, other.changed);
}

// Two paths that cannot be examined compare equal, since both keep the default stamp.
FileStamp file_stamp(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  // The status change time moves even when a program sets the modification time back after
  // rewriting a file.
  stamp.changed = st.st_ctim;
  return stamp;
}

}  // namespace tarnwick_core
