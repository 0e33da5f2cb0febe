#include "platform/capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace tarnwick_core::platform {
namespace {

// What the commands the helper runs need; the right to bind privileged ports is not passed on.
constexpr std::array<int, 2> kNetworkCapabilities = {CAP_NET_ADMIN, CAP_NET_RAW};

struct CapabilitySets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};

  bool read() { return ::syscall(SYS_capget, &header, data.data()) == 0; }
  bool write() { return ::syscall(SYS_capset, &header, data.data()) == 0; }
  static std::uint32_t bit(int cap) { return std::uint32_t{1} << (cap % 32); }
  bool permitted(int cap) const { return (data[cap / 32].permitted & bit(cap)) != 0; }
  void set_inheritable(int cap, bool on) {
    if (on) {
      data[cap / 32].inheritable |= bit(cap);
    } else {
      data[cap / 32].inheritable &= ~bit(cap);
    }
  }
};

}  // namespace

ScopedAmbientCapabilities::ScopedAmbientCapabilities() {
  // Root's children get every capability anyway.
  if (::geteuid() == 0) return;
  CapabilitySets sets;
  if (!sets.read()) return;
  bool any = false;
  for (int cap : kNetworkCapabilities) {
    if (sets.permitted(cap)) {
      sets.set_inheritable(cap, true);
      any = true;
    }
  }
  // A capability must be permitted and inheritable before it can be raised as ambient.
  if (!any || !sets.write()) return;
  for (int cap : kNetworkCapabilities) {
    if (sets.permitted(cap)) ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
  }
  raised_ = true;
}

ScopedAmbientCapabilities::~ScopedAmbientCapabilities() {
  if (!raised_) return;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  CapabilitySets sets;
  if (!sets.read()) return;
  for (int cap : kNetworkCapabilities) sets.set_inheritable(cap, false);
  (void)sets.write();
}

}  // namespace tarnwick_core::platform
