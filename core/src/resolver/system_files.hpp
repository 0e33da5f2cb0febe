// The system's host-lookup files as the resolver last read them. A lookup asks for the current
// files, which costs a stat of each (no reading); a file is read again only when its identity,
// size or times changed, so an edit is seen by the next lookup while a lookup reads nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "resolver/address_order.hpp"
#include "resolver/host_sources.hpp"
#include "util/files.hpp"

namespace tarnwick_core::resolver {

struct SystemFilesPaths {
  std::string nsswitch = "/etc/nsswitch.conf";
  std::string resolv_conf = "/etc/resolv.conf";
  std::string hosts = "/etc/hosts";
  std::string gai_conf = "/etc/gai.conf";
  std::string host_conf = "/etc/host.conf";
};

// One reading of the files; never changed once made, so a lookup may keep it while the
// files are read again.
struct SystemFilesSnapshot {
  HostSources sources;
  std::uint64_t sources_version = 0;  // counts the readings of nsswitch.conf
  ResolvConf resolv;
  // Shared by the snapshots until the hosts file changes: a big one is not copied.
  std::shared_ptr<const HostsFile> hosts = std::make_shared<HostsFile>();
  bool hosts_readable = false;  // the "files" source is unavailable without it
  bool hosts_multi = false;     // host.conf's "multi": every line of a name, not the first
  // gai.conf's order of addresses.
  std::shared_ptr<const AddressPolicy> policy =
      std::make_shared<const AddressPolicy>(AddressPolicy::defaults());
};

class SystemFiles {
 public:
  explicit SystemFiles(SystemFilesPaths paths = {});

  // The files as they are now. Not thread-safe: one thread (the resolver's) asks.
  std::shared_ptr<const SystemFilesSnapshot> current();

 private:
  SystemFilesPaths paths_;
  FileStamp nsswitch_, resolv_conf_, hosts_, gai_conf_, host_conf_;
  std::shared_ptr<const SystemFilesSnapshot> snapshot_;
};

}  // namespace tarnwick_core::resolver
