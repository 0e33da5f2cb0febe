// The relay client: the tunnel task that keeps one WebSocket connection to the relay the
// coordination server granted, introduces this device with a hello, carries datagrams from
// `relay_outbox` to the relay and hands the relay's datagrams to `relay_inbox`. Every failure
// is retried after a wait that doubles from 2 s up to 60 s; a clean close by the relay is
// followed by a new connection at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "crypto/x25519.hpp"
#include "dataplane/peer_state.hpp"
#include "relay/relay_grant.hpp"
#include "runtime/clock.hpp"
#include "tls/websocket.hpp"

namespace tarnwick_core::relay {

inline constexpr std::chrono::seconds kGrantPollInterval{2};
inline constexpr std::chrono::seconds kInitialBackoff{2};
inline constexpr std::chrono::seconds kMaxBackoff{60};

struct RelayClientInputs {
  // The current grant, written by the relay_info push; read afresh before every connection.
  std::shared_ptr<dataplane::RwCell<std::optional<RelayGrant>>> relay_grant;
  crypto::X25519Key own_public_key{};
  // Its relay_outbox is read (this task is the only reader), its relay_inbox written (this
  // task is the only writer, and never waits on it) and its relay_connected kept.
  std::shared_ptr<dataplane::PeerTable> table;
  runtime::Clock* clock = nullptr;            // the system clock when null
  std::function<void(std::string_view)> log;  // the process log when empty
  std::chrono::milliseconds connect_step_deadline = tls::kConnectStepDeadline;
};

// The task body: runs until aborted, whatever the relay does.
boost::asio::awaitable<void> run_relay_client(RelayClientInputs inputs);

}  // namespace tarnwick_core::relay
