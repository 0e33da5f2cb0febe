#include "resolver/system_files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <tuple>

namespace tarnwick_core::resolver {

namespace {

// The file's text; empty when it cannot be read, as the C library takes a missing file.
std::string text_of(const std::string& path) {
  Result<std::string> text = read_file(path);
  return text ? std::move(*text) : std::string();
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

// The hosts file's index, and whether it could be read.
std::pair<std::shared_ptr<const HostsFile>, bool> index_hosts(const std::string& path) {
  const Result<std::string> text = read_file(path);
  return {std::make_shared<const HostsFile>(HostsFile::parse(text ? *text : "")), text.ok()};
}

}  // namespace

SystemFiles::SystemFiles(SystemFilesPaths paths) : paths_(std::move(paths)) {}

bool SystemFiles::read_hosts_away(const FileStamp& stamp) {
  auto reading = std::make_shared<HostsReading>();
  try {
    std::thread([path = paths_.hosts, reading] {
      auto found = index_hosts(path);
      std::lock_guard lock(reading->mutex);
      reading->found = std::move(found);
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to be had: read here, late rather than never
  }
  reading_ = std::move(reading);
  reading_stamp_ = stamp;
  return true;
}

std::shared_ptr<const SystemFilesSnapshot> SystemFiles::current() {
  const FileStamp nsswitch = file_stamp(paths_.nsswitch);
  const FileStamp resolv_conf = file_stamp(paths_.resolv_conf);
  const FileStamp hosts = file_stamp(paths_.hosts);
  const FileStamp gai_conf = file_stamp(paths_.gai_conf);
  const FileStamp host_conf = file_stamp(paths_.host_conf);
  const bool first = snapshot_ == nullptr;
  // A reading done away from here, taken as the file as it was when it began.
  std::optional<std::pair<std::shared_ptr<const HostsFile>, bool>> read_away;
  if (reading_) {
    std::lock_guard lock(reading_->mutex);
    read_away = std::move(reading_->found);
  }
  const FileStamp read_away_stamp = reading_stamp_;
  if (read_away) reading_.reset();
  const bool hosts_changed = hosts != hosts_;
  bool read_here =
      hosts_changed && (first || !hosts.exists || std::size_t(hosts.size) <= kHostsReadAtOnce);
  // A large file that changed, not read yet: its reading begins (or, when one of an older
  // version is under way, once that one is done), and the index stays as it is meanwhile.
  if (hosts_changed && !read_here && !reading_ && !(read_away && read_away_stamp == hosts)) {
    read_here = !read_hosts_away(hosts);
  }
  if (read_here) {
    // A reading under way is of an older version: left to end alone.
    reading_.reset();
    read_away.reset();
  }
  if (!first && nsswitch == nsswitch_ && resolv_conf == resolv_conf_ && !read_here && !read_away &&
      gai_conf == gai_conf_ && host_conf == host_conf_)
    return snapshot_;
  auto next = first ? std::make_shared<SystemFilesSnapshot>()
                    : std::make_shared<SystemFilesSnapshot>(*snapshot_);
  if (first || nsswitch != nsswitch_) {
    next->sources = parse_host_sources(text_of(paths_.nsswitch));
    ++next->sources_version;
  }
  if (first || resolv_conf != resolv_conf_) {
    const char* options = std::getenv("RES_OPTIONS");
    next->resolv = parse_resolv_conf(text_of(paths_.resolv_conf), options ? options : "",
                                     std::getenv("LOCALDOMAIN"), host_domain());
  }
  if (read_here) {
    std::tie(next->hosts, next->hosts_readable) = index_hosts(paths_.hosts);
    hosts_ = hosts;
  } else if (read_away) {
    std::tie(next->hosts, next->hosts_readable) = std::move(*read_away);
    hosts_ = read_away_stamp;
  }
  if (first || gai_conf != gai_conf_)
    next->policy =
        std::make_shared<const AddressPolicy>(AddressPolicy::parse(text_of(paths_.gai_conf)));
  if (first || host_conf != host_conf_)
    next->hosts_multi = parse_host_conf_multi(text_of(paths_.host_conf));
  gai_conf_ = gai_conf;
  host_conf_ = host_conf;
  nsswitch_ = nsswitch;
  resolv_conf_ = resolv_conf;
  snapshot_ = std::move(next);
  return snapshot_;
}

}  // namespace tarnwick_core::resolver
