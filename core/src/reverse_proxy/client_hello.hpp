// The reader of a TLS ClientHello, for the TLS pass-through listener: it finds the server
// name a visitor asks for without decrypting anything. It reads the start of a connection as
// TLS records, joins the handshake bytes of consecutive handshake records (a ClientHello may
// be split over several), and looks at the first ClientHello's server_name extension.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnwick_core::reverse_proxy {

struct HelloScan {
  enum class Status {
    need_more,  // the bytes so far are a valid beginning; read more
    invalid,    // not TLS, or a malformed record or ClientHello
    done,       // parsed: see server_name
  };
  Status status = Status::need_more;
  // Set when done and the first ClientHello names a host (the first host_name entry that
  // is valid UTF-8). Absent when the handshake holds no ClientHello or it names no host.
  std::optional<std::string> server_name;
};

// Parses `bytes` from their start. Pure; the caller bounds how many bytes it offers.
HelloScan scan_client_hello(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick_core::reverse_proxy
