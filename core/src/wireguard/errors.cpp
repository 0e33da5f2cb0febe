/*
 * Turns error kinds into fixed names, spelled as the enumerators are. The views refer to string
 * literals, so they stay valid for the whole run.
 */
#include "wireguard/errors.hpp"

namespace tarnwick_core::wireguard {

std::string_view error_kind_name(ErrorKind kind) {
  // Without a default case, compilers that check switches over enums can point out a new kind left
  // out here. A value outside the enumerators leaves the switch and gets the fallback name.
  switch (kind) {
    case ErrorKind::InvalidPacket:
      return "InvalidPacket";
    case ErrorKind::BufferTooSmall:
      return "BufferTooSmall";
    case ErrorKind::InvalidMac:
      return "InvalidMac";
    case ErrorKind::DecryptionFailed:
      return "DecryptionFailed";
    case ErrorKind::UnknownIndex:
      return "UnknownIndex";
    case ErrorKind::UnexpectedResponse:
      return "UnexpectedResponse";
    case ErrorKind::WrongPeerKey:
      return "WrongPeerKey";
    case ErrorKind::InvalidPublicKey:
      return "InvalidPublicKey";
    case ErrorKind::DuplicateInitiation:
      return "DuplicateInitiation";
    case ErrorKind::InitiationFlood:
      return "InitiationFlood";
    case ErrorKind::ReplayedCounter:
      return "ReplayedCounter";
    case ErrorKind::ExpiredKeypair:
      return "ExpiredKeypair";
    case ErrorKind::CounterExhausted:
      return "CounterExhausted";
    case ErrorKind::InvalidTunnelPacket:
      return "InvalidTunnelPacket";
    case ErrorKind::ConnectionExpired:
      return "ConnectionExpired";
  }
  return "Unknown";
}

}  // namespace tarnwick_core::wireguard
