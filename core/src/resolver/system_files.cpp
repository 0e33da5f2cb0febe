#include "resolver/system_files.hpp"

#include <unistd.h>

#include <cstdlib>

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

}  // namespace

SystemFiles::SystemFiles(SystemFilesPaths paths) : paths_(std::move(paths)) {}

std::shared_ptr<const SystemFilesSnapshot> SystemFiles::current() {
  const FileStamp nsswitch = file_stamp(paths_.nsswitch);
  const FileStamp resolv_conf = file_stamp(paths_.resolv_conf);
  const FileStamp hosts = file_stamp(paths_.hosts);
  const FileStamp gai_conf = file_stamp(paths_.gai_conf);
  const FileStamp host_conf = file_stamp(paths_.host_conf);
  const bool first = snapshot_ == nullptr;
  if (!first && nsswitch == nsswitch_ && resolv_conf == resolv_conf_ && hosts == hosts_ &&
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
  if (first || hosts != hosts_) {
    const Result<std::string> text = read_file(paths_.hosts);
    next->hosts = std::make_shared<const HostsFile>(HostsFile::parse(text ? *text : ""));
    next->hosts_readable = text.ok();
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
  hosts_ = hosts;
  snapshot_ = std::move(next);
  return snapshot_;
}

}  // namespace tarnwick_core::resolver
