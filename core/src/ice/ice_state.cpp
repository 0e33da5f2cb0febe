/*
 * Wraps the agent with what its surroundings need: signals queued for the peer, and the
 * transaction ids of its checks published to the StunOwners entry. Agent calls that can open a
 * check are followed by publish_checks. Local candidates go through the agent first, and only
 * those it accepts are queued and remembered for announcing again.
 */
#include "ice/ice_state.hpp"

#include <algorithm>

#include "config/log.hpp"

namespace tarnwick_core::ice {

IceState new_ice_agent(const crypto::X25519Key& own, const crypto::X25519Key& peer,
                       runtime::Instant now) {
  // The side with the smaller key controls, so two agents with different keys take opposite roles
  // without negotiating: a first byte of 1 against the peer's 2 makes this side controlling.
  const bool controlling =
      std::lexicographical_compare(own.begin(), own.end(), peer.begin(), peer.end());
  IceState state;
  Credentials credentials = random_credentials();
  // Copied into the signal first, since the next line moves the credentials away.
  state.pending_signals.emplace_back(signal::Creds{credentials.ufrag, credentials.pwd});
  state.agent.emplace(std::move(credentials), controlling);
  state.created_at = now;
  state.next_announce = now + kFirstAnnounceInterval;
  state.announce_interval = kFirstAnnounceInterval;
  return state;
}

void IceState::handle_timeout(runtime::Instant now) {
  if (!agent) return;
  agent->handle_timeout(now);
  publish_checks();
}

void IceState::check_consent_now(runtime::Instant now) {
  if (!agent) return;
  agent->check_consent_now(now);
  publish_checks();
}

void IceState::publish_checks() {
  // The count rises as checks are opened, so an unchanged one means no new id to publish. Callers
  // have made sure that agent is set.
  if (!stun_entry.entered() || agent->checks_opened() == checks_published) return;
  checks_published = agent->checks_opened();
  const std::vector<TransactionId> ids = agent->transactions();
  stun_entry.set_transactions(ids);
}

void enter_stun_owners(IceState& state, StunOwners& owners, const crypto::X25519Key& peer) {
  if (!state.agent) return;
  state.stun_entry = owners.enter(state.agent->local_credentials().ufrag, peer);
  // publish_checks does nothing before the entry exists, so checks already in flight are handed
  // over here.
  state.checks_published = state.agent->checks_opened();
  state.stun_entry.set_transactions(state.agent->transactions());
}

std::optional<std::string> add_local_candidate(
    IceState& state, const boost::asio::ip::udp::endpoint& address,
    const std::optional<boost::asio::ip::udp::endpoint>& base) {
  return push_local_candidate(
      state, base ? make_server_reflexive_candidate(address, *base) : make_host_candidate(address),
      address);
}

std::optional<std::string> push_local_candidate(IceState& state, Result<Candidate> candidate,
                                                const boost::asio::ip::udp::endpoint& address) {
  if (!candidate) {
    log_line("[tarnwick] ice: rejected local candidate {}: {}", address.address().to_string(),
             candidate.error());
    return std::nullopt;
  }
  if (!state.agent) return std::nullopt;
  auto accepted = state.agent->add_local_candidate(std::move(*candidate));
  if (!accepted) return std::nullopt;
  // Written from the accepted candidate because the agent has added its ufrag.
  std::string sdp = candidate_sdp(*accepted);
  state.local_candidate_sdps.push_back(sdp);
  state.pending_signals.emplace_back(signal::Candidate{sdp});
  return sdp;
}

void queue_local_signals(IceState& state) {
  if (!state.agent) return;
  const Credentials& local = state.agent->local_credentials();
  state.pending_signals.emplace_back(signal::Creds{local.ufrag, local.pwd});
  for (const std::string& sdp : state.local_candidate_sdps)
    state.pending_signals.emplace_back(signal::Candidate{sdp});
}

void note_remote_signal(IceState& state, runtime::Instant now) {
  state.heard_from_peer = true;
  // A second signal finds the interval already reset and leaves next_announce alone, so a burst
  // brings only one announcement forward.
  if (state.announce_interval > kFirstAnnounceInterval) {
    state.announce_interval = kFirstAnnounceInterval;
    state.next_announce = now;
  }
}

}  // namespace tarnwick_core::ice
