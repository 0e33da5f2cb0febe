/*
 * Runs one side of an ICE session as a state machine that never touches a socket or reads the
 * clock. The caller passes in candidates, credentials, parsed STUN messages and the current time,
 * then collects what came of them through take_transmits and take_events. Candidates become pairs
 * in checks_, handle_timeout sends and resends the checks, and handle_stun feeds in requests and
 * answers until one pair is nominated; consent checks then keep that pair alive or drop it. Pairs
 * are referred to by index in nominated_ and triggered_, so whatever removes pairs must repair
 * both. No check goes out before set_remote_credentials, because each is signed with the remote
 * password.
 */
#include "ice/agent.hpp"

#include <algorithm>

#include "crypto/random.hpp"

namespace tarnwick_core::ice {

namespace ip = boost::asio::ip;
using ip::udp;

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Draws random bytes and keeps those below 248, so each of the 62 characters is hit by exactly
// four byte values. Byte 247 gives 247 % 62 = 61, the last character '9', while 248 to 255 are
// thrown away. Twice the needed bytes are drawn per round, and another round follows in the rare
// case that too many were discarded.
std::string random_text(std::size_t length) {
  std::string out;
  std::vector<std::uint8_t> bytes(length * 2);
  while (out.size() < length) {
    crypto::random_bytes(bytes);
    for (std::uint8_t b : bytes) {
      // 248 = 4 * 62: no bias.
      if (b < 248 && out.size() < length) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

// Regular nomination waits at most this long for better pairs after the first one succeeds;
// it stops waiting once every better pair has either failed or let its first check time
// out (CheckList::higher_pending).
constexpr Duration kNominationWait = std::chrono::milliseconds(500);
// Caps new pairs only: a pair already in the list can still be added again when the list is full,
// which is how its candidate data is updated.
constexpr std::size_t kMaxPairs = 64;

}  // namespace

// With about 5.95 bits per character, the 16 characters of the ufrag carry some 95 bits and the 22
// of the password some 131.
Credentials random_credentials() {
  return Credentials{random_text(16), random_text(22)};
}

std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::New:
      return "New";
    case ConnectionState::Checking:
      return "Checking";
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Completed:
      return "Completed";
    case ConnectionState::Disconnected:
      return "Disconnected";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new state is not handled.
  return "New";
}

Agent::Agent(Credentials local, bool controlling)
    : local_(std::move(local)),
      controlling_(controlling),
      tie_breaker_(random_u64()),
      rng_(static_cast<std::uint32_t>(random_u64())) {}

// Empty until a pair is nominated, and again after the nomination is dropped.
std::optional<udp::endpoint> Agent::nominated_remote() const {
  if (!nominated_) return std::nullopt;
  return checks_.pairs()[*nominated_].remote.address;
}

// Returns the candidate stamped with our ufrag, ready to be signalled, or nothing when the same
// address and base are already held or the table is full. Only a host candidate leads to pairing,
// since local_base_for considers no other type.
std::optional<Candidate> Agent::add_local_candidate(Candidate candidate) {
  for (const Candidate& held : local_candidates_) {
    if (held.address == candidate.address && held.base() == candidate.base()) return std::nullopt;
  }
  if (local_candidates_.size() >= kMaxLocalCandidates) return std::nullopt;
  candidate.ufrag = local_.ufrag;
  local_candidates_.push_back(candidate);
  // A new base (a host candidate of a family we had none of) pairs with every remote.
  if (candidate.type == CandidateType::host) {
    for (const Candidate& remote : remote_candidates_) pair_with_locals(remote);
  }
  return candidate;
}

void Agent::set_remote_credentials(std::string ufrag, std::string pwd) {
  Credentials next{std::move(ufrag), std::move(pwd)};
  if (remote_ && *remote_ == next) return;
  remote_ = std::move(next);
}

// An address stays refused for the life of the agent, so neither signalling nor a request from it
// can bring the candidate back.
bool Agent::refused(const udp::endpoint& address) const {
  return std::find(refused_.begin(), refused_.end(), address) != refused_.end();
}

void Agent::add_remote_candidate(Candidate candidate) {
  if (refused(candidate.address)) return;
  for (Candidate& held : remote_candidates_) {
    if (held.address == candidate.address) {
      // A peer-reflexive sighting learns the candidate's real type and priority.
      if (held.type == CandidateType::peer_reflexive) held = candidate;
      // Pairing is repeated for a known address because the remote may have arrived before there
      // was a local base of its family, or may just have had its type and priority replaced.
      pair_with_locals(held);
      return;
    }
  }
  if (remote_candidates_.size() >= kMaxRemoteCandidates) return;
  remote_candidates_.push_back(candidate);
  pair_with_locals(candidate);
}

// Gives the first host candidate of the remote's address family. IPv4 and IPv6 thus have one base
// each, and a second host candidate of the same family does not become another.
std::optional<Candidate> Agent::local_base_for(const ip::address& remote) const {
  for (const Candidate& local : local_candidates_) {
    if (local.type == CandidateType::host && local.address.address().is_v4() == remote.is_v4())
      return local;
  }
  return std::nullopt;
}

void Agent::pair_with_locals(const Candidate& remote) {
  const auto local = local_base_for(remote.address.address());
  if (!local) return;
  if (checks_.pairs().size() >= kMaxPairs && !checks_.find(local->base(), remote.address)) return;
  checks_.add(*local, remote, controlling_);
}

// Forgets a remote address and refuses it from now on. The refused list has the same limit as the
// remote candidates; past it an address is removed but not remembered.
void Agent::invalidate_remote_candidate(const udp::endpoint& address) {
  if (!refused(address) && refused_.size() < kMaxRemoteCandidates) refused_.push_back(address);
  std::erase_if(remote_candidates_, [&](const Candidate& c) { return c.address == address; });
  std::optional<udp::endpoint> kept_local, kept_remote;
  if (nominated_) {
    // The endpoints are copied out before the removal, because the index and the pair reference
    // may no longer be good after it. A nominated pair to another address is then found again by
    // these endpoints and keeps its nomination without a new event.
    const CandidatePair& pair = checks_.pairs()[*nominated_];
    kept_local = pair.local.base();
    kept_remote = pair.remote.address;
  }
  checks_.remove_remote(address);
  // Queued indexes may point at other pairs after the removal, so they are discarded rather than
  // translated.
  triggered_.clear();
  nominated_.reset();
  nominating_ = false;
  if (kept_remote && *kept_remote != address) {
    nominated_ = checks_.find(*kept_local, *kept_remote);
  } else if (kept_remote) {
    // The nominated path is gone: look again.
    first_valid_at_.reset();
    set_state(ConnectionState::Disconnected);
  }
}

// Queues an event only for a real change, so callers may set the same state repeatedly.
void Agent::set_state(ConnectionState next) {
  if (state_ == next) return;
  state_ = next;
  events_.push_back(StateChanged{next});
}

// Hands over the queue and leaves it empty, so each datagram is given out once.
std::vector<Transmit> Agent::take_transmits() {
  return std::exchange(transmits_, {});
}
std::vector<AgentEvent> Agent::take_events() {
  return std::exchange(events_, {});
}

// Lists the checks still in flight, one at most per pair; an answer to any other transaction is
// ignored by accepts.
std::vector<TransactionId> Agent::transactions() const {
  std::vector<TransactionId> ids;
  for (const CandidatePair& pair : checks_.pairs()) {
    if (pair.check) ids.push_back(pair.check->id);
  }
  return ids;
}

// Opens a new transaction on the pair and replaces the one in flight, whose late answer will then
// no longer match. remote_ must be set. The finished request is stored so that retransmissions
// repeat the same bytes and transaction id.
void Agent::send_stun_request(CandidatePair& pair, runtime::Instant now, bool use_candidate) {
  InFlight check;
  check.id = new_transaction_id();
  ++checks_opened_;
  check.use_candidate = use_candidate;
  StunWriter writer(StunClass::request, kBindingMethod, check.id);
  // The receiver's ufrag comes first. With "abcd" here and "wxyz" at the peer we send "wxyz:abcd",
  // and accepts expects "abcd:wxyz" in return.
  writer.username(remote_->ufrag + ":" + local_.ufrag);
  // This is the priority the peer gives our address if it learns it from this check, hence the
  // peer-reflexive type whatever the local candidate is.
  writer.priority(candidate_priority(CandidateType::peer_reflexive, pair.local.address.address()));
  if (controlling_) {
    writer.ice_controlling(tie_breaker_);
    if (use_candidate) writer.use_candidate();
  } else {
    writer.ice_controlled(tie_breaker_);
  }
  check.request = writer.finish(remote_->pwd, true);
  check.sends = 1;
  check.next_send = now + check.rto;
  // The request is copied here, before check is moved into the pair on the next line.
  transmits_.push_back(Transmit{pair.remote.address, check.request});
  pair.check = std::move(check);
  // A consent or nomination check must not take a proven pair back to in_progress, so succeeded is
  // kept.
  pair.state = pair.state == PairState::succeeded ? PairState::succeeded : PairState::in_progress;
}

void Agent::start_check(std::size_t index, runtime::Instant now, bool use_candidate) {
  CandidatePair& pair = checks_.pairs()[index];
  if (pair.check) return;  // one check in flight per pair
  send_stun_request(pair, now, use_candidate);
  if (state_ == ConnectionState::New) set_state(ConnectionState::Checking);
}

// Does all timed work that is due. The order matters: expired checks free their pairs first,
// failed pairs whose wait is over become waiting next, and only then is a new check chosen, so a
// pair can be retried within the same call.
void Agent::handle_timeout(runtime::Instant now) {
  if (!remote_) return;  // no check can be signed yet
  auto& pairs = checks_.pairs();

  // Retransmissions and checks that ran out of tries.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    CandidatePair& pair = pairs[i];
    if (!pair.check || now < pair.check->next_send) continue;
    if (pair.check->sends >= kMaxSends) {
      const bool was_nominating = pair.check->use_candidate;
      pair.check.reset();
      if (nominated_ && *nominated_ == i) continue;  // consent decides about this one
      // Lets the controlling agent nominate again, with this pair or a better one, after its
      // nomination went unanswered.
      if (was_nominating) nominating_ = false;
      if (pair.state == PairState::succeeded) continue;
      pair.state = PairState::failed;
      // The wait doubles with each failure: kFirstRetry, then 2, 4 and 8 times that, up to
      // kMaxRetry. Stopping the count at 8 keeps the shift at 7 or less, a factor of 128.
      pair.failures = std::min(pair.failures + 1, 8);
      const Duration retry =
          std::min<Duration>(kFirstRetry * (1 << (pair.failures - 1)), kMaxRetry);
      pair.retry_at = now + retry;
      continue;
    }
    ++pair.check->sends;
    transmits_.push_back(Transmit{pair.remote.address, pair.check->request});
    // The interval doubles up to kMaxRto after each resend, counted from now rather than from the
    // time the resend was due.
    pair.check->rto = std::min<Duration>(pair.check->rto * 2, kMaxRto);
    pair.check->next_send = now + pair.check->rto;
  }
  for (CandidatePair& pair : pairs) {
    if (pair.state == PairState::failed && now >= pair.retry_at) pair.state = PairState::waiting;
  }

  // One new check per pacing interval: triggered checks first, then the best waiting pair.
  if (now >= next_check_) {
    std::optional<std::size_t> next;
    while (!triggered_.empty() && !next) {
      const std::size_t i = triggered_.front();
      triggered_.erase(triggered_.begin());
      // A pair may have had a check started since it was queued. Such entries are dropped and the
      // loop goes on to the next, so they do not use up the pacing slot.
      if (i < pairs.size() && !pairs[i].check) next = i;
    }
    if (!next) next = checks_.next_waiting();
    if (next) {
      start_check(*next, now, false);
      next_check_ = now + kPacing;
    }
  }

  // Regular nomination by the controlling agent.
  if (controlling_ && !nominated_ && !nominating_) {
    if (const auto best = checks_.best_valid()) {
      if (!first_valid_at_) first_valid_at_ = now;
      if (!checks_.higher_pending(pairs[*best].priority) ||
          now - *first_valid_at_ >= kNominationWait) {
        // Blocks a second nomination while this one is unanswered. The USE-CANDIDATE request takes
        // the place of any ordinary check on the pair and does not wait for the pacing interval.
        nominating_ = true;
        CandidatePair& pair = pairs[*best];
        pair.check.reset();
        send_stun_request(pair, now, true);
      }
    }
  }

  // Consent freshness on the nominated pair.
  if (nominated_) {
    CandidatePair& pair = pairs[*nominated_];
    // Expiry is tested first, so a path whose consent has run out is dropped instead of being
    // checked once more.
    if (consent_.expired(now)) {
      drop_nomination(now);
    } else if (consent_.check_due(now) && !pair.check) {
      // The controlling side keeps USE-CANDIDATE on its consent checks, so a peer that lost
      // its nomination (its NAT mapping changed) takes the path up again.
      send_stun_request(pair, now, controlling_);
      consent_.check_sent(now, jitter());
    }
  }
}

// Tells whether handle_timeout would have work at this time, without changing anything. Its
// conditions mirror those there, and a new timed step has to be added in both places or it may run
// late.
bool Agent::timeout_due(runtime::Instant now) const {
  if (!remote_) return false;
  if (!triggered_.empty() && now >= next_check_) return true;
  const auto& pairs = checks_.pairs();
  for (const CandidatePair& pair : pairs) {
    if (pair.check && now >= pair.check->next_send) return true;
    if (pair.state == PairState::failed && now >= pair.retry_at) return true;
    if (pair.state == PairState::waiting && now >= next_check_) return true;
  }
  // Regular nomination waits on other pairs' checks, whose times are covered above; whether
  // it goes ahead is left to handle_timeout.
  if (controlling_ && !nominated_ && !nominating_ && checks_.best_valid()) return true;
  if (!nominated_) return false;
  return consent_.expired(now) || (consent_.check_due(now) && !pairs[*nominated_].check);
}

// The time of the last valid success response on the nominated pair, not of any request received
// on it.
std::optional<runtime::Instant> Agent::path_answered_at() const {
  if (!nominated_) return std::nullopt;
  return checks_.pairs()[*nominated_].answered;
}

void Agent::check_consent_now(runtime::Instant now) {
  if (!nominated_ || !remote_) return;
  // A check in flight may be between retransmissions more than a second apart: a fresh one
  // takes its place, so a path that comes back is seen within the shortest time-out.
  send_stun_request(checks_.pairs()[*nominated_], now, controlling_);
}

// Used when consent expires. Pending USE-CANDIDATE marks are cleared too, so a controlled agent
// waits for the peer to nominate anew, and setting next_check_ to now lets checking resume without
// a pacing delay.
void Agent::drop_nomination(runtime::Instant now) {
  nominated_.reset();
  nominating_ = false;
  first_valid_at_.reset();
  // Look again from scratch: every pair is checked anew.
  for (CandidatePair& pair : checks_.pairs()) {
    pair.state = PairState::waiting;
    pair.check.reset();
    pair.nominate_on_success = false;
    pair.failures = 0;
  }
  next_check_ = now;
  set_state(ConnectionState::Disconnected);
}

// Also runs for the pair already nominated, when a consent check with USE-CANDIDATE is answered or
// the peer repeats its nomination. That renews consent but reports no pair change, and Completed
// is not turned back into Connected.
void Agent::nominate(std::size_t index, runtime::Instant now) {
  const bool changed = !nominated_ || *nominated_ != index;
  nominated_ = index;
  nominating_ = false;
  consent_.granted(now, jitter());
  const CandidatePair& pair = checks_.pairs()[index];
  if (changed) events_.push_back(NominatedPairChanged{pair.local.base(), pair.remote.address});
  if (state_ != ConnectionState::Connected && state_ != ConnectionState::Completed)
    set_state(ConnectionState::Connected);
}

// Decides whether a message belongs to this session before anything acts on it. Requests are
// verified with our password and responses with the peer's, and a response must also match a check
// in flight, which on_response relies on when it reads pair.check.
bool Agent::accepts(const StunMessage& m, std::span<const std::uint8_t> datagram) const {
  if (m.method != kBindingMethod) return false;
  if (m.message_class == StunClass::request) {
    if (!m.username) return false;
    const std::string_view name = *m.username;
    // The colon test stops a longer ufrag with the same beginning: for "abcd", the name
    // "abcdx:wxyz" fails at its fifth character.
    if (name.size() <= local_.ufrag.size() || !name.starts_with(local_.ufrag) ||
        name[local_.ufrag.size()] != ':')
      return false;
    // Before the remote credentials are known, any second half is accepted, so a peer that starts
    // first still gets its answers.
    if (remote_ && name.substr(local_.ufrag.size() + 1) != remote_->ufrag) return false;
    return verify_integrity(datagram, m, local_.pwd);
  }
  if (m.message_class == StunClass::success || m.message_class == StunClass::error) {
    if (!remote_ || !checks_.find_transaction(m.transaction_id)) return false;
    return verify_integrity(datagram, m, remote_->pwd);
  }
  return false;
}

void Agent::handle_stun(runtime::Instant now, const udp::endpoint& source,
                        const udp::endpoint& local, const StunMessage& m,
                        std::span<const std::uint8_t> datagram) {
  if (!accepts(m, datagram)) return;
  if (m.message_class == StunClass::request) {
    on_request(now, source, local, m);
  } else {
    on_response(now, source, m);
  }
}

void Agent::respond(const StunMessage& request, const udp::endpoint& source,
                    std::optional<std::uint16_t> error) {
  StunWriter writer(error ? StunClass::error : StunClass::success, kBindingMethod,
                    request.transaction_id);
  if (error) {
    writer.error_code(*error, "Role Conflict");
  } else {
    writer.xor_mapped_address(source);
  }
  // Signed with our own password, the one the peer checks responses against.
  transmits_.push_back(Transmit{source, writer.finish(local_.pwd, true)});
}

void Agent::on_request(runtime::Instant now, const udp::endpoint& source,
                       const udp::endpoint& local, const StunMessage& m) {
  // Role conflict (RFC 8445 section 7.3.1.1).
  if (controlling_ && m.ice_controlling) {
    // The side with the larger tie-breaker ends up controlling. If both claim control with ours 9
    // and theirs 5, we answer with the conflict error and the peer has to switch; with 5 against 9
    // we give way and answer normally. When both are controlled, the larger value takes control
    // instead.
    if (tie_breaker_ >= *m.ice_controlling) {
      respond(m, source, kRoleConflict);
      return;
    }
    controlling_ = false;
    checks_.reprioritise(controlling_);
  } else if (!controlling_ && m.ice_controlled) {
    if (tie_breaker_ >= *m.ice_controlled) {
      controlling_ = true;
      checks_.reprioritise(controlling_);
    } else {
      respond(m, source, kRoleConflict);
      return;
    }
  }
  // The answer goes out before the candidate and pair limits are applied, so a request from a
  // refused address or one beyond the limits is still answered but creates no pair.
  respond(m, source, std::nullopt);

  // The source is a remote candidate; a new one is peer-reflexive (RFC 8445 section 7.3.1.3).
  const Candidate* remote = nullptr;
  for (const Candidate& c : remote_candidates_) {
    if (c.address == source) remote = &c;
  }
  if (!remote) {
    if (refused(source) || remote_candidates_.size() >= kMaxRemoteCandidates) return;
    Candidate prflx;
    prflx.type = CandidateType::peer_reflexive;
    prflx.address = source;
    prflx.priority = m.priority.value_or(candidate_priority(prflx.type, source.address()));
    prflx.foundation = candidate_foundation(prflx.type, source.address());
    remote_candidates_.push_back(prflx);
    remote = &remote_candidates_.back();
  }
  // Without a host candidate of this family, the local address the request arrived on serves as
  // the base.
  auto base = local_base_for(source.address());
  if (!base) {
    auto made = make_host_candidate(local);
    if (!made) return;
    base = *made;
  }
  if (checks_.pairs().size() >= kMaxPairs && !checks_.find(base->base(), source)) return;
  const std::size_t index = checks_.add(*base, *remote, controlling_);
  CandidatePair& pair = checks_.pairs()[index];

  if (m.use_candidate && !controlling_) {
    // On a proven pair the peer's nomination takes effect at once. Otherwise it is remembered, and
    // on_response completes it when our own check succeeds.
    if (pair.state == PairState::succeeded) {
      nominate(index, now);
      return;
    }
    pair.nominate_on_success = true;
  }
  // Triggered check (RFC 8445 section 7.3.1.4).
  if (pair.state == PairState::waiting || pair.state == PairState::failed) {
    pair.state = PairState::waiting;
    if (std::find(triggered_.begin(), triggered_.end(), index) == triggered_.end())
      triggered_.push_back(index);
  }
}

void Agent::on_response(runtime::Instant now, const udp::endpoint& source, const StunMessage& m) {
  const auto found = checks_.find_transaction(m.transaction_id);
  if (!found) return;
  const std::size_t index = *found;
  CandidatePair& pair = checks_.pairs()[index];
  // Read before the reset below destroys the check.
  const bool use_candidate = pair.check->use_candidate;
  pair.check.reset();

  if (m.message_class == StunClass::error) {
    if (m.error && m.error->code == kRoleConflict) {
      // Take the other role and check the pair again.
      controlling_ = !controlling_;
      // The index and the pair reference taken above are used again after this call, so
      // re-prioritising must leave the pairs in their places.
      checks_.reprioritise(controlling_);
      if (pair.state != PairState::succeeded) pair.state = PairState::waiting;
      triggered_.push_back(index);
      if (use_candidate) nominating_ = false;
      return;
    }
    // An error leaves a proven pair as it is. Any other pair waits the full kMaxRetry, unlike a
    // time-out, which starts from kFirstRetry.
    if (pair.state != PairState::succeeded) {
      pair.state = PairState::failed;
      pair.retry_at = now + kMaxRetry;
    }
    return;
  }
  // Responses must come back from where the check went (RFC 8445 section 7.2.5.2.1).
  if (source != pair.remote.address) {
    if (pair.state != PairState::succeeded) {
      pair.state = PairState::failed;
      pair.retry_at = now + kFirstRetry;
    }
    return;
  }
  pair.state = PairState::succeeded;
  pair.failures = 0;
  pair.answered = now;
  if (!first_valid_at_) first_valid_at_ = now;
  // Any valid answer on the nominated pair renews consent, even when the check carried no
  // USE-CANDIDATE, as on the controlled side.
  if (nominated_ && *nominated_ == index) consent_.granted(now, jitter());
  // The controlling side nominates when its USE-CANDIDATE check is answered; the controlled side
  // does so when the peer had already asked for this pair.
  if ((controlling_ && use_candidate) || (!controlling_ && pair.nominate_on_success)) {
    pair.nominate_on_success = false;
    nominate(index, now);
  }
  if (nominated_ && state_ == ConnectionState::Connected && !checks_.any_pending())
    set_state(ConnectionState::Completed);
}

}  // namespace tarnwick_core::ice
