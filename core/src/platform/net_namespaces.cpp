#include "platform/net_namespaces.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick_core::platform {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool all_digits(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The inode in "net:[<inode>]", as /proc names a namespace in links and mount roots.
bool namespace_inode(std::string_view text, std::uint64_t& inode) {
  constexpr std::string_view kPrefix = "net:[";
  if (!text.starts_with(kPrefix) || !text.ends_with(']')) return false;
  text = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), inode);
  return ec == std::errc() && end == text.data() + text.size();
}

// A process or thread that ended meanwhile looks like one that was never there; only a
// refusal means something stays unseen.
bool refused(int err) {
  return err == EACCES || err == EPERM;
}

class Scan {
 public:
  std::unordered_set<std::uint64_t> live;
  std::unordered_set<std::uint64_t> mount_namespaces;
  bool complete = true;
  unsigned nsfs_major = 0;  // the device of the namespaces' file system
  unsigned nsfs_minor = 0;

  void process(const std::string& dir) {
    threads(dir + "/task");
    if (complete) descriptors(dir + "/fd");
    if (complete) mounts(dir);
  }

 private:
  void note_stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      live.insert(st.st_ino);
    } else if (refused(errno)) {
      complete = false;
    }
  }

  // Each thread has a namespace of its own (setns moves one thread).
  void threads(const std::string& dir) {
    Dir tasks(::opendir(dir.c_str()));
    if (!tasks) {
      if (refused(errno)) complete = false;
      return;
    }
    while (const dirent* entry = ::readdir(tasks.get())) {
      if (!all_digits(entry->d_name)) continue;
      note_stat(dir + "/" + entry->d_name + "/ns/net");
      if (!complete) return;
    }
  }

  // A descriptor opened through a file a namespace is bound to is named by that path, not as
  // "net:[...]": a descriptor named by a path is looked at itself, from the cached
  // attributes (never asking a network file system's server).
  void descriptors(const std::string& dir) {
    Dir fds(::opendir(dir.c_str()));
    if (!fds) {
      if (refused(errno)) complete = false;
      return;
    }
    char target[PATH_MAX];
    while (const dirent* entry = ::readdir(fds.get())) {
      if (!all_digits(entry->d_name)) continue;
      const std::string link = dir + "/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n <= 0) continue;
      const std::string_view name(target, static_cast<std::size_t>(n));
      std::uint64_t inode = 0;
      if (namespace_inode(name, inode)) {
        live.insert(inode);
        continue;
      }
      if (!name.starts_with('/')) continue;  // a socket, pipe or other object of no path
      struct statx st {};
      if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &st) == 0 &&
          st.stx_dev_major == nsfs_major && st.stx_dev_minor == nsfs_minor) {
        live.insert(st.stx_ino);
      }
    }
  }

  // The mounts of each mount namespace once: a namespace bound to a file shows as a mount
  // whose root is "net:[<inode>]".
  void mounts(const std::string& dir) {
    struct stat ns {};
    if (::stat((dir + "/ns/mnt").c_str(), &ns) != 0) {
      if (refused(errno)) complete = false;
      return;
    }
    if (!mount_namespaces.insert(ns.st_ino).second) return;
    const int fd = ::open((dir + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (refused(errno)) complete = false;
      return;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      // "<id> <parent> <major:minor> <root> ...": the fourth field.
      for (int field = 0; field < 3 && !line.empty(); ++field) {
        const std::size_t space = line.find(' ');
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
      }
      std::uint64_t inode = 0;
      if (namespace_inode(line.substr(0, line.find(' ')), inode)) live.insert(inode);
    }
  }
};

}  // namespace

NetNamespaces NetNamespaces::scan() {
  NetNamespaces out;
  Scan scan;
  // With /proc mounted to hide other users' processes, the first process is missing too.
  if (::access("/proc/1", F_OK) != 0) {
    out.complete_ = false;
    return out;
  }
  struct statx own {};
  Dir proc(::opendir("/proc"));
  if (!proc || ::statx(AT_FDCWD, "/proc/self/ns/net", 0, STATX_INO, &own) != 0) {
    out.complete_ = false;
    return out;
  }
  scan.nsfs_major = own.stx_dev_major;
  scan.nsfs_minor = own.stx_dev_minor;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name)) continue;
    scan.process(std::string("/proc/") + entry->d_name);
    if (!scan.complete) break;
  }
  out.live_ = std::move(scan.live);
  out.complete_ = scan.complete;
  return out;
}

NetNamespaces::Seen NetNamespaces::state(std::uint64_t inode) const {
  if (live_.contains(inode)) return Seen::kLive;
  return complete_ ? Seen::kGone : Seen::kUnknown;
}

}  // namespace tarnwick_core::platform
