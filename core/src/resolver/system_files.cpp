#include "resolver/system_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarnwick_core::resolver {

namespace {

std::string read_text(const std::string& path, bool* readable = nullptr) {
  std::ifstream file(path);
  if (readable != nullptr) *readable = static_cast<bool>(file);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  return text.str();
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The domain of the machine's own name, which the C library searches when resolv.conf
// names none.
std::string host_domain() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const std::string_view full(name);
  const auto dot = full.find('.');
  return dot == std::string_view::npos ? std::string() : std::string(full.substr(dot + 1));
}

}  // namespace

bool SystemFiles::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

SystemFiles::Stamp SystemFiles::stamp_of(const std::string& path) {
  struct stat st {};
  Stamp stamp;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

SystemFiles::SystemFiles(SystemFilesPaths paths) : paths_(std::move(paths)) {}

std::shared_ptr<const SystemFilesSnapshot> SystemFiles::current() {
  const Stamp nsswitch = stamp_of(paths_.nsswitch);
  const Stamp resolv_conf = stamp_of(paths_.resolv_conf);
  const Stamp hosts = stamp_of(paths_.hosts);
  const bool first = snapshot_ == nullptr;
  if (!first && nsswitch == nsswitch_ && resolv_conf == resolv_conf_ && hosts == hosts_)
    return snapshot_;
  auto next = first ? std::make_shared<SystemFilesSnapshot>()
                    : std::make_shared<SystemFilesSnapshot>(*snapshot_);
  if (first || !(nsswitch == nsswitch_)) {
    next->sources = parse_host_sources(read_text(paths_.nsswitch));
    ++next->sources_version;
  }
  if (first || !(resolv_conf == resolv_conf_)) {
    const char* options = std::getenv("RES_OPTIONS");
    next->resolv = parse_resolv_conf(read_text(paths_.resolv_conf), options ? options : "",
                                     std::getenv("LOCALDOMAIN"), host_domain());
  }
  if (first || !(hosts == hosts_)) {
    bool readable = false;
    const std::string text = read_text(paths_.hosts, &readable);
    next->hosts = std::make_shared<const HostsFile>(HostsFile::parse(text));
    next->hosts_readable = readable;
  }
  nsswitch_ = nsswitch;
  resolv_conf_ = resolv_conf;
  hosts_ = hosts;
  snapshot_ = std::move(next);
  return snapshot_;
}

}  // namespace tarnwick_core::resolver
