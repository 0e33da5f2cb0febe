// Making the running tunnel match a peer_list push: one peer entry per listed device, the
// peers applied before and no longer listed removed, this device's own IPv6 mesh address and
// routed networks taken from its own entry, and the mesh name table rebuilt.
//
// It is the only writer of the peer table, the route table, the index maps, own_routes,
// routed_resources and the mesh names; the data-plane tasks read them while it runs and see
// each step as it lands. Calls run one at a time on the control session's task.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "config_agent/peer_list.hpp"
#include "config_agent/peer_list_context.hpp"
#include "config_agent/session_state.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core {

// The IPv6 mesh address is always put on the packet device with this prefix length.
inline constexpr unsigned kOverlayIpv6PrefixLength = 48;

// Applies `peers` in list order; `applied` (the keys the previous call applied, kept for the
// whole tunnel run) is replaced by the keys this call applied. The entry whose key text is
// `own_public_key_b64`, byte for byte, is this device's own. Never fails: problems are
// logged or the item concerned is skipped. An empty list (revocation) removes every peer.
boost::asio::awaitable<void> apply_peer_list(PeerListContext& context, AppliedPeerKeys& applied,
                                             std::string_view own_public_key_b64,
                                             const std::vector<PeerInfo>& peers);

}  // namespace tarnwick_core
