/*
 * Finds the device's public endpoint again while another task reads the socket, and extends the
 * list of local candidates. The probe sends requests itself but gets replies from a queue that
 * admits entries only from the server currently awaited. Its result is compared with the
 * remembered endpoint for logging and reporting, and only then replaces it. Host addresses and a
 * translated public address are then merged into the shared list, and just the additions are
 * handed off. Locks are held only around the shared data they guard, not during probing or
 * hand-off.
 */
#include "nat_probe/reprobe.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "nat_probe/resolve.hpp"

namespace tarnwick_core::nat_probe {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Replies are let in only while a re-probe waits for them.
class AwaitingReplies {
 public:
  AwaitingReplies(ProbeReplyQueue& replies, const ip::udp::endpoint& server) : replies_(replies) {
    replies_.await_from(server);
  }
  // Runs on every way out of the probe, so once it ends offer() refuses all entries again.
  ~AwaitingReplies() { replies_.await_from(std::nullopt); }
  AwaitingReplies(const AwaitingReplies&) = delete;
  AwaitingReplies& operator=(const AwaitingReplies&) = delete;

 private:
  ProbeReplyQueue& replies_;
};

// Takes queued replies until one answers `nonce` from `server`, the deadline passes or the
// queue closes.
asio::awaitable<std::optional<ip::udp::endpoint>> await_reply(ProbeReplyQueue& replies,
                                                              const ip::udp::endpoint& server,
                                                              const std::string& nonce,
                                                              runtime::Clock& clock,
                                                              runtime::Instant deadline) {
  // The deadline is absolute and shared by all rounds, so a late answer to an earlier attempt is
  // dropped without lengthening the wait.
  for (;;) {
    // Whichever finishes first cancels the other; index 0 means the queue did, index 1 the clock.
    auto outcome = co_await (replies.pop() || clock.sleep_until(deadline));
    if (outcome.index() != 0) co_return std::nullopt;
    std::optional<ProbeReplyEntry>& entry = std::get<0>(outcome);
    if (!entry) co_return std::nullopt;  // closed
    // Anyone can send a datagram to the peer socket; only the server's own answer counts.
    if (entry->from == server && entry->nonce == nonce) co_return entry->reported;
  }
}

asio::awaitable<std::optional<ip::udp::endpoint>> probe_once_more(ReprobeProbeParts& parts,
                                                                  const ProbeEnv& env) {
  Result<ip::udp::endpoint> server =
      co_await resolve_probe_server(parts.socket, parts.target.host, parts.target.port);
  if (!server) co_return std::nullopt;
  // Must be in place before the first send, because offer() turns away every reply while no server
  // is set.
  const AwaitingReplies awaiting(parts.replies, *server);
  for (const runtime::Duration wait : kAttemptWaits) {
    // A new nonce per attempt ties a reply to the request it answers: one for the first attempt
    // that arrives during the second no longer matches.
    const std::string nonce = decimal_string(random_u64());
    const std::string request = encode_probe_request(nonce);
    // A plain send: the receiver task has a read pending on this socket, and a datagram send
    // does not wait for anything but the kernel's buffer.
    boost::system::error_code error;
    parts.socket.send_to(asio::buffer(request), *server, 0, error);
    // A failed send moves straight to the next attempt, as there is no reply to wait for. With all
    // three sent and unanswered, the waits add up to 600 + 1800 + 3600 = 6000 ms.
    if (error) continue;
    const runtime::Instant deadline = env.clock->now() + wait;
    if (auto reported = co_await await_reply(parts.replies, *server, nonce, *env.clock, deadline))
      co_return reported;
  }
  co_return std::nullopt;
}

// Chooses the line by what was known before: an unanswered start-up probe, no address, or an
// address. Nothing is logged when the address is unchanged, or when there was none and there is
// still none.
void log_comparison(const LastPublicEndpoint& last, const std::optional<ip::udp::endpoint>& result,
                    const ProbeEnv& env) {
  if (last.is_unanswered()) {
    if (result) {
      env.line(fmt::format("[tarnwick] NAT re-probe succeeded: public endpoint = {}",
                           socket_address_text(*result)));
    } else {
      env.line(
          "[tarnwick] NAT re-probe got no reply either - peers outside this LAN will need the "
          "relay");
    }
    return;
  }
  const auto& old = last.address();
  if (!old) {
    if (result)
      env.line(fmt::format("[tarnwick] NAT re-probe succeeded: public endpoint = {}",
                           socket_address_text(*result)));
    return;
  }
  if (!result) {
    env.line(fmt::format(
        "[tarnwick] NAT re-probe got no reply (it was {}) - peers outside this LAN will need the "
        "relay until it answers again",
        socket_address_text(*old)));
  } else if (*result != *old) {
    env.line(fmt::format("[tarnwick] NAT re-probe: public endpoint changed from {} to {}",
                         socket_address_text(*old), socket_address_text(*result)));
  }
}

asio::awaitable<void> report_endpoint(ControlOutboxSlot& control, const ip::udp::endpoint& result,
                                      const ProbeEnv& env) {
  std::shared_ptr<ControlOutbox> sender;
  {
    // The lock covers only the copy of the pointer. The shared ownership keeps the outbox alive
    // for the send even if the slot is changed meanwhile.
    auto guard = co_await control.lock.read();
    sender = control.sender;
  }
  // The slot is empty until the control connection has been started, so there is nobody to tell
  // yet.
  if (!sender) co_return;
  const std::string text = socket_address_text(result);
  const TrySendOutcome outcome = try_send_control(*sender, ClientMsg{client::ReportEndpoint{text}});
  if (outcome.sent) {
    env.line(
        fmt::format("[tarnwick] ice: told the coordination server this device is now at {}", text));
  } else {
    env.line(fmt::format(
        "[tarnwick] ice: could not report the new public address {} ({}) -{}peers will keep the "
        "old one until this device reconnects",
        text, outcome.reason, std::string(30, ' ')));
  }
}

std::string candidate_list(const std::vector<LocalCandidate>& candidates) {
  std::vector<ip::udp::endpoint> addresses;
  addresses.reserve(candidates.size());
  for (const LocalCandidate& c : candidates) addresses.push_back(c.address);
  return socket_address_list(addresses);
}

}  // namespace

bool ProbeReplyQueue::offer(ProbeReplyEntry entry) {
  {
    std::lock_guard lock(mutex_);
    // Both address and port must match. The mutex guards only server_, so it is released before
    // the push.
    if (!server_ || entry.from != *server_) return false;
  }
  return queue_.try_push(std::move(entry));
}

// Entries already queued stay there when the awaited server changes; await_reply discards them by
// their nonce.
void ProbeReplyQueue::await_from(std::optional<ip::udp::endpoint> server) {
  std::lock_guard lock(mutex_);
  server_ = server;
}

asio::awaitable<std::optional<ip::udp::endpoint>> reprobe_public_endpoint(ReprobeProbeParts parts,
                                                                          const ProbeEnv& env) {
  const std::optional<ip::udp::endpoint> result = co_await probe_once_more(parts, env);
  log_comparison(parts.last_public_endpoint, result, env);
  // An absent old address differs from any result, so the first address found is reported too,
  // including after an unanswered start-up probe.
  if (result && parts.last_public_endpoint.address() != result)
    co_await report_endpoint(parts.control, *result, env);
  // Stored last because the log and the comparison above need the old value. A probe without a
  // result stores "none", so if the same address answers next time it is logged as a success and
  // reported again.
  parts.last_public_endpoint = LastPublicEndpoint::from(result);
  co_return result;
}

std::vector<LocalCandidate> merge_local_candidates(std::vector<LocalCandidate>& list,
                                                   const std::vector<LocalCandidate>& gathered,
                                                   const ProbeEnv& env) {
  std::vector<LocalCandidate> added;
  for (const LocalCandidate& candidate : gathered) {
    // Equality covers the base as well, so one address with two different bases counts as two
    // candidates. Since the list grows in this loop, a repeat within the gathered ones is skipped
    // too.
    if (std::find(list.begin(), list.end(), candidate) != list.end()) continue;
    // Tested after the duplicate check, so a full list logs only when something new is left out.
    // The loop then ends, and the log names just the first candidate that did not fit.
    if (list.size() >= kMaxLocalCandidates) {
      env.line(
          fmt::format("[tarnwick] ice: already advertising {} local candidates - not adding {}",
                      list.size(), socket_address_text(candidate.address)));
      break;
    }
    list.push_back(candidate);
    added.push_back(candidate);
  }
  return added;
}

asio::awaitable<void> reprobe_and_regather(std::string_view reason, ReprobeInputs inputs,
                                           const ProbeEnv& env) {
  std::vector<LocalCandidate> gathered;
  // Host addresses go in first because the code below takes the front one as the base of the
  // reflexive candidate.
  for (const ip::udp::endpoint& host :
       underlay::gather_host_candidates(inputs.listen_port, inputs.mesh_prefix, inputs.host))
    gathered.push_back(LocalCandidate{host, std::nullopt});

  // Without a target the probe is skipped, but the host candidates are still merged.
  if (inputs.target) {
    // Awaited before the candidates' lock is taken, so the list stays available to others while
    // the attempts wait.
    const std::optional<ip::udp::endpoint> result = co_await reprobe_public_endpoint(
        ReprobeProbeParts{inputs.socket, *inputs.target, inputs.last_public_endpoint,
                          inputs.replies, inputs.control},
        env);
    // Without translation the public endpoint is the first host address itself.
    if (result && !gathered.empty() && gathered.front().address != *result)
      gathered.push_back(LocalCandidate{*result, gathered.front().address});
  }

  std::vector<LocalCandidate> added;
  {
    // Only the merge needs the write lock. The additions are copies, so logging and the hand-off
    // can run after it is released.
    auto guard = co_await inputs.local_candidates.lock.write();
    added = merge_local_candidates(inputs.local_candidates.entries, gathered, env);
  }
  // With nothing new, the peers' agents are not called and no line is logged.
  if (added.empty()) co_return;
  env.line(fmt::format("[tarnwick] ice: re-gathered {} new local candidate(s) {}: {}", added.size(),
                       reason, candidate_list(added)));
  if (inputs.hand_off) co_await inputs.hand_off(added);
}

}  // namespace tarnwick_core::nat_probe
