// The system's host-lookup files as the resolver last read them. A lookup asks for the current
// files, which costs a stat of each (no reading); a file is read again only when its identity,
// size or times changed, so an edit is seen by the next lookup while a lookup reads nothing.
// A hosts file of a block list's size takes a good part of a second to read and index: past
// kHostsReadAtOnce it is read on a thread of its own, lookups meanwhile are answered from the
// index of the file as it was, and the new index takes its place whole once it is ready.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// A hosts file up to this size is read and indexed where it is asked for, in less time than a
// lookup's round through the thread's queue; a larger one away from it.
inline constexpr std::size_t kHostsReadAtOnce = 64 * 1024;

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

  // The files as they are now, but for a large hosts file being read: as it was until that
  // reading is done. Not thread-safe: one thread (the resolver's) asks. The first call reads
  // everything where it is made.
  std::shared_ptr<const SystemFilesSnapshot> current();

 private:
  // A reading of the hosts file away from the asking thread, and what it found.
  struct HostsReading {
    std::mutex mutex;
    std::optional<std::pair<std::shared_ptr<const HostsFile>, bool>> found;  // under mutex
  };

  // False when no thread could be started.
  bool read_hosts_away(const FileStamp& stamp);

  SystemFilesPaths paths_;
  FileStamp nsswitch_, resolv_conf_, hosts_, gai_conf_, host_conf_;
  std::shared_ptr<const SystemFilesSnapshot> snapshot_;
  // The reading under way or done but not yet taken, and the stamp it was started for. Its
  // thread is started from the asking thread, so that it sees the same mount namespace, and
  // holds nothing of this object: one left behind (the file was read here since) ends alone.
  std::shared_ptr<HostsReading> reading_;
  FileStamp reading_stamp_;
};

}  // namespace tarnwick_core::resolver
