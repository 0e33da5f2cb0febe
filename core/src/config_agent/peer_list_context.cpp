/*
 * Gives the hooks default bodies that finish at once: the coroutines simply return and the
 * candidate call reports success, so applying a peer list goes on as if each part had done its
 * work.
 */
#include "config_agent/peer_list_context.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;

asio::awaitable<void> PeerListHooks::start_ice_agent(dataplane::IceState&,
                                                     const dataplane::PeerKey&) {
  co_return;
}

Result<void> PeerListHooks::add_remote_candidate(dataplane::IceState&,
                                                 const asio::ip::udp::endpoint&) {
  return {};
}

asio::awaitable<void> PeerListHooks::refuse_paths_inside_routes() {
  co_return;
}

asio::awaitable<void> PeerListHooks::enable_routing_nat() {
  co_return;
}

asio::awaitable<void> PeerListHooks::disable_routing_nat() {
  co_return;
}

}  // namespace tarnwick_core
