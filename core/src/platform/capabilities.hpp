// The network capabilities of a program that is not root. The install gives the tunnel
// helper cap_net_admin, cap_net_bind_service and cap_net_raw as file capabilities; they are
// then permitted and effective in the program, but a child (ip, nft, resolvectl) would start
// without them. Raised as ambient capabilities, they pass to such a child: cap_net_admin,
// which the tools need, and cap_net_raw, which a ping without file capabilities of its own
// needs. None of them binds a port, so cap_net_bind_service stays with the helper.
//
// Ambient capabilities belong to one thread and pass to every child it starts, so they are
// raised only around the start of one of our commands and lowered right after: nothing else
// the process starts gets them.
#pragma once

namespace tarnwick_core::platform {

// While it lives, children started by this thread get cap_net_admin and cap_net_raw, where
// this process holds them. As root, or without either, it changes nothing.
class ScopedAmbientCapabilities {
 public:
  ScopedAmbientCapabilities();
  ~ScopedAmbientCapabilities();
  ScopedAmbientCapabilities(const ScopedAmbientCapabilities&) = delete;
  ScopedAmbientCapabilities& operator=(const ScopedAmbientCapabilities&) = delete;

 private:
  bool raised_ = false;
};

}  // namespace tarnwick_core::platform
