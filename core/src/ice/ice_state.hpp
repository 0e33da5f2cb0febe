// The ICE record of one peer: its agent, the signals waiting to go out, what was heard from
// the peer and the re-announce rhythm; and the rule that no address inside the tunnel may
// become a path to a peer (the mesh must not be carried over itself).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ice/agent.hpp"
#include "ice/stun_owners.hpp"
#include "runtime/clock.hpp"
#include "signal/signal.hpp"
#include "util/ip_network.hpp"
#include "util/result.hpp"

namespace tarnwick_core::ice {

inline constexpr std::chrono::seconds kFirstAnnounceInterval{5};
inline constexpr std::chrono::seconds kMaxAnnounceInterval{60};

// Default-constructed it holds no agent (a peer whose agent was never started): it accepts
// no STUN and reports "new".
struct IceState {
  std::optional<Agent> agent;
  std::vector<std::string> local_candidate_sdps;
  std::vector<signal::IceSignal> pending_signals;
  std::optional<std::string> remote_ufrag;
  runtime::Instant created_at{};
  runtime::Instant next_announce{};
  runtime::Duration announce_interval = kFirstAnnounceInterval;
  std::optional<boost::asio::ip::udp::endpoint> nominated;
  std::set<std::string> seen_signals;
  std::string state_name = "new";
  bool heard_from_peer = false;
  // The agent's place in the run's STUN index (none for an agent made outside a run); it
  // leaves the index with this record, so a restart's new record takes the old one's place.
  StunOwners::Entry stun_entry;
  // The agent's checks_opened() when the index last learnt its transactions.
  std::uint64_t checks_published = 0;

  // Whether a path is nominated (the receiver does not let the peer roam then).
  bool path_nominated() const { return nominated.has_value(); }
  // Whether the decoded STUN message is for this peer's agent; no side effects.
  bool accepts_stun(const StunMessage& message, std::span<const std::uint8_t> datagram) const {
    return agent && agent->accepts(message, datagram);
  }
  // Nothing for the path manager's tick at `now`: no nominated path (watched every tick), no
  // signal or agent output waiting, no re-announce and no agent timer due.
  bool quiet(runtime::Instant now) const {
    if (nominated || !pending_signals.empty() || now >= next_announce) return false;
    return !agent || (!agent->has_output() && !agent->timeout_due(now));
  }
  // Lets the agent handle the passage of time up to `now`. The checks it opens are in the
  // STUN index before they can be sent, so their responses find this agent.
  void handle_timeout(runtime::Instant now);
  // The agent's check_consent_now, its check entered in the STUN index before it is sent.
  void check_consent_now(runtime::Instant now);
  void handle_stun(const StunMessage& message, std::span<const std::uint8_t> datagram,
                   runtime::Instant now, const boost::asio::ip::udp::endpoint& source,
                   const boost::asio::ip::udp::endpoint& local) {
    if (agent) agent->handle_stun(now, source, local, message, datagram);
  }

 private:
  // Enters the checks opened since the last time into the STUN index.
  void publish_checks();
};

// A fresh record: random credentials, controlling exactly when `own` sorts before `peer`
// byte by byte, the credentials queued as the first signal.
IceState new_ice_agent(const crypto::X25519Key& own, const crypto::X25519Key& peer,
                       runtime::Instant now);

// Enters the record's agent into the run's STUN index as the agent for `peer`.
void enter_stun_owners(IceState& state, StunOwners& owners, const crypto::X25519Key& peer);

// One of this device's candidates (a host candidate without base, a server-reflexive one
// with it); the SDP text of the accepted candidate, or none (logged when refused).
std::optional<std::string> add_local_candidate(
    IceState& state, const boost::asio::ip::udp::endpoint& address,
    const std::optional<boost::asio::ip::udp::endpoint>& base);
std::optional<std::string> push_local_candidate(IceState& state, Result<Candidate> candidate,
                                                const boost::asio::ip::udp::endpoint& address);

// Appends the credentials, then one candidate signal per local candidate, to the queue.
void queue_local_signals(IceState& state);
// A signal arrived from the peer: the next re-announce comes at once, at the first interval.
void note_remote_signal(IceState& state, runtime::Instant now);

// Inside the mesh prefix, or covered by an accepted route narrower than a default route.
template <class RouteTable>
bool lies_inside_tunnel(const boost::asio::ip::address& address,
                        const std::optional<IpNetwork>& mesh_prefix, const RouteTable* routes) {
  if (mesh_prefix && mesh_prefix->contains(address)) return true;
  if (routes == nullptr) return false;
  const auto match = routes->lookup_match(address);
  return match && match->length != 0;
}

}  // namespace tarnwick_core::ice
