// ICE candidates of one UDP component (RFC 8445 section 5.1): their types, priorities and
// foundations, how this device builds its own, and their SDP text (RFC 8839).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "util/result.hpp"

namespace tarnwick_core::ice {

enum class CandidateType : std::uint8_t { host, server_reflexive, peer_reflexive, relayed };

// "host", "srflx", "prflx", "relay".
std::string_view candidate_type_name(CandidateType type);

struct Candidate {
  CandidateType type = CandidateType::host;
  boost::asio::ip::udp::endpoint address;
  // The related address: for a reflexive candidate of this device, its base.
  std::optional<boost::asio::ip::udp::endpoint> related;
  std::uint32_t priority = 0;
  std::string foundation;
  std::uint16_t component = 1;
  // The username fragment of the agent that holds the candidate, when the SDP named it.
  std::optional<std::string> ufrag;

  // Where this device sends from for the candidate: the candidate itself, or its base.
  boost::asio::ip::udp::endpoint base() const { return related.value_or(address); }
};

// RFC 8445 section 5.1.2.1, one component: type preference, local preference (IPv4 over
// IPv6: an IPv6 path is what this mesh offers when IPv4 does not get through).
std::uint32_t candidate_priority(CandidateType type, const boost::asio::ip::address& address);

// Same type, same base address: same foundation (RFC 8445 section 5.1.1.3).
std::string candidate_foundation(CandidateType type, const boost::asio::ip::address& base);

// Refuses addresses no peer can use: "invalid ip {}".
Result<Candidate> make_host_candidate(const boost::asio::ip::udp::endpoint& address);
// With its base: "addr and base are different IP versions" when they differ in version.
Result<Candidate> make_server_reflexive_candidate(const boost::asio::ip::udp::endpoint& address,
                                                  const boost::asio::ip::udp::endpoint& base);

// "candidate:{foundation} {component} udp {priority} {address} {port} typ {type}", then
// " raddr {} rport {}" for a related address, then " ufrag {}" when the candidate has one.
std::string candidate_sdp(const Candidate& candidate);

// The inverse; accepts the text with or without the "candidate:" or "a=candidate:" prefix,
// ignores extensions it does not know. Errors carry a text and never throw.
Result<Candidate> parse_candidate_sdp(std::string_view text);

}  // namespace tarnwick_core::ice
