// The re-probe that the network-change watcher runs while the tunnel is up. The inbound
// receiver owns all reads of the peer socket then, so the re-probe only sends on it and takes
// the replies the receiver queued. After probing it re-gathers the local candidates and hands
// the new ones to the peers' ICE agents.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "nat_probe/control_outbox.hpp"
#include "nat_probe/probe_env.hpp"
#include "nat_probe/probe_message.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/queue.hpp"
#include "underlay/host_candidates.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::nat_probe {

inline constexpr std::size_t kProbeReplyQueueCapacity = 8;

// The replies the inbound receiver hands to the re-probe. Anyone can send a datagram that
// reads as a reply, so the source is checked before an entry takes one of the few places:
// only the probe server that a re-probe is waiting on gets in, and forged replies can never
// push the real one out.
class ProbeReplyQueue {
 public:
  explicit ProbeReplyQueue(std::size_t capacity) : queue_(capacity) {}

  // The receiver's side: queues the entry when it comes from the awaited server. False when
  // it does not, or the queue is full or closed.
  bool offer(ProbeReplyEntry entry);
  // The re-probe's side: whose replies are awaited from now on (none: nobody's).
  void await_from(std::optional<boost::asio::ip::udp::endpoint> server);
  boost::asio::awaitable<std::optional<ProbeReplyEntry>> pop() { return queue_.pop(); }
  std::size_t size() const { return queue_.size(); }
  void close() { queue_.close(); }

 private:
  std::mutex mutex_;
  std::optional<boost::asio::ip::udp::endpoint> server_;  // under `mutex_`
  runtime::BoundedQueue<ProbeReplyEntry> queue_;
};

// The watcher's memory of the public endpoint: the start-up probe went unanswered, there is
// none, or an address.
class LastPublicEndpoint {
 public:
  static LastPublicEndpoint unanswered() { return LastPublicEndpoint(true, std::nullopt); }
  static LastPublicEndpoint from(const std::optional<boost::asio::ip::udp::endpoint>& e) {
    return LastPublicEndpoint(false, e);
  }

  bool is_unanswered() const { return unanswered_; }
  const std::optional<boost::asio::ip::udp::endpoint>& address() const { return address_; }

 private:
  LastPublicEndpoint(bool unanswered, std::optional<boost::asio::ip::udp::endpoint> address)
      : unanswered_(unanswered), address_(address) {}
  bool unanswered_;
  std::optional<boost::asio::ip::udp::endpoint> address_;
};

// What the probing part of the re-probe needs of the running tunnel.
struct ReprobeProbeParts {
  boost::asio::ip::udp::socket& socket;  // the IPv4 peer socket; only sent on
  const ProbeTarget& target;
  LastPublicEndpoint& last_public_endpoint;
  ProbeReplyQueue& replies;  // the receiving end; only the re-probe takes from it
  ControlOutboxSlot& control;
};

// Probes the server again, logs how the result compares with the last one, reports a new
// address on the control outbox and remembers the result. Only replies from the server's own
// address and port with this attempt's nonce count; others are dropped.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> reprobe_public_endpoint(
    ReprobeProbeParts parts, const ProbeEnv& env = {});

// An address this device offers to peers. A host candidate has no base; a server-reflexive
// one has the public endpoint as address and the host address it maps as base.
struct LocalCandidate {
  boost::asio::ip::udp::endpoint address;
  std::optional<boost::asio::ip::udp::endpoint> base;

  bool operator==(const LocalCandidate&) const = default;
};

// The running tunnel's candidate list; it only grows during a run.
struct LocalCandidates {
  runtime::AsyncRwLock lock;
  std::vector<LocalCandidate> entries;  // under `lock`
};

inline constexpr std::size_t kMaxLocalCandidates = 16;

// Appends the gathered candidates that `list` lacks, in order, until the list holds 16
// entries (then logs and stops). Returns the ones added. The caller holds the list's lock.
std::vector<LocalCandidate> merge_local_candidates(std::vector<LocalCandidate>& list,
                                                   const std::vector<LocalCandidate>& gathered,
                                                   const ProbeEnv& env = {});

// Hands new local candidates to every peer's ICE agent (add each, then queue the agent's
// signals). Wired by the running tunnel, which owns the peers map.
using CandidateHandOff =
    std::function<boost::asio::awaitable<void>(const std::vector<LocalCandidate>&)>;

struct ReprobeInputs {
  boost::asio::ip::udp::socket& socket;
  std::uint16_t listen_port = 0;
  const std::optional<ProbeTarget>& target;
  const std::optional<IpNetwork>& mesh_prefix;
  LastPublicEndpoint& last_public_endpoint;
  ProbeReplyQueue& replies;
  ControlOutboxSlot& control;
  LocalCandidates& local_candidates;
  CandidateHandOff hand_off;  // empty: no agents to tell
  underlay::HostFacilities host{};
};

// Re-gathers host candidates, re-probes when there is a target, adds a reflexive candidate
// for a translated address, merges the new candidates into the tunnel's list, logs them with
// `reason` and hands them off. Never fails; every failure is logged or ends without a result.
boost::asio::awaitable<void> reprobe_and_regather(std::string_view reason, ReprobeInputs inputs,
                                                  const ProbeEnv& env = {});

}  // namespace tarnwick_core::nat_probe
