// Which network namespaces still exist, as far as /proc lets this process see. A namespace
// lives while a thread is in it, a descriptor holds it open or a mount is bound to it (`ip
// netns add` binds one under /run/netns); /proc shows all three for every process this
// process may look into. A socket made in a namespace by a process that has since left it
// holds the namespace too and shows nowhere, so "gone" means no process, descriptor or mount
// holds it.
#pragma once

#include <cstdint>
#include <unordered_set>

namespace tarnwick_core::platform {

class NetNamespaces {
 public:
  enum class Seen { kLive, kGone, kUnknown };

  // Looks at every process, its threads, descriptors and mounts once.
  static NetNamespaces scan();

  // kUnknown for every namespace when some process could not be looked into (another user's,
  // for a process without the right to look): one of those may hold it.
  Seen state(std::uint64_t inode) const;

 private:
  std::unordered_set<std::uint64_t> live_;
  bool complete_ = true;
};

}  // namespace tarnwick_core::platform
