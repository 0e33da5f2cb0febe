#include "tunnel/push_handlers.hpp"

#include <optional>
#include <utility>

namespace tarnwick_core::tunnel {

namespace asio = boost::asio;

asio::awaitable<void> TunnelPushHandlers::apply_peer_list(const std::vector<PeerInfo>& peers,
                                                          AppliedPeerKeys& applied,
                                                          std::string_view own_public_key_b64) {
  // INTEGRATION: replace with the call of the peer-list application (peer_list_apply.hpp).
  (void)peers, (void)applied, (void)own_public_key_b64;
  co_return;
}

asio::awaitable<void> TunnelPushHandlers::update_relay_host(const std::string& host) {
  co_await underlay::remember_relay_host(*tunnel_->underlay, host);
}

asio::awaitable<bool> TunnelPushHandlers::replace_relay_grant(RelayGrant grant) {
  auto& cell = *tunnel_->relay_grant;
  auto guard = co_await cell.lock.write();
  const bool first = !cell.value.has_value();
  cell.value = std::move(grant);
  co_return first;
}

asio::awaitable<void> TunnelPushHandlers::store_attestation_key(const std::string& key_b64) {
  co_await tunnel_->attestation_key->set(std::optional<std::string>(key_b64));
}

}  // namespace tarnwick_core::tunnel
