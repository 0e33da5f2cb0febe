// What a session call can ask of its caller, and the kinds of its failures.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_core::wireguard {

enum class ErrorKind : std::uint8_t {
  InvalidPacket,        // not a WireGuard message: short, unknown type or wrong size
  BufferTooSmall,       // the caller's output buffer cannot hold the result
  InvalidMac,           // MAC1 does not verify: not meant for us, dropped before any work
  DecryptionFailed,     // an AEAD tag did not verify
  UnknownIndex,         // no session of ours has that receiver index
  UnexpectedResponse,   // a handshake response with no initiation waiting for it
  WrongPeerKey,         // an initiation from a static key other than this session's peer
  InvalidPublicKey,     // a Diffie-Hellman with the peer's key gave the zero point
  DuplicateInitiation,  // an initiation whose timestamp is not newer than the last accepted
  InitiationFlood,      // initiations arriving faster than the protocol allows
  ReplayedCounter,      // a transport counter already seen or too old for the window
  ExpiredKeypair,       // transport data under a keypair past its reject time
  CounterExhausted,     // a keypair has sent as many messages as it ever may
  InvalidTunnelPacket,  // a decrypted payload that is not an IPv4 or IPv6 packet
  ConnectionExpired,    // no handshake for long enough that every key was wiped
};

std::string_view error_kind_name(ErrorKind kind);

// The result of every session call. Bytes always lie in the caller's output buffer.
struct SessionResult {
  enum class Type : std::uint8_t { Done, Err, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };

  Type type = Type::Done;
  ErrorKind error = ErrorKind::InvalidPacket;  // meaningful for Err only
  std::span<std::uint8_t> bytes;
  boost::asio::ip::address source;  // the packet's source address, for tunnel writes

  static SessionResult done() { return {}; }
  static SessionResult err(ErrorKind kind) { return {Type::Err, kind, {}, {}}; }
  static SessionResult network(std::span<std::uint8_t> b) {
    return {Type::WriteToNetwork, ErrorKind::InvalidPacket, b, {}};
  }
};

}  // namespace tarnwick_core::wireguard
