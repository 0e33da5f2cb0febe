// Records on a SOCK_SEQPACKET socket, without Asio: both ends wait for readiness on their
// executor and then move one record with one system call, so a record is never split.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

namespace tarnwick_core::tunnel_link {

// Sends one record, waiting up to `deadline` for room in the socket. False when the record
// could not be sent (the other end is gone or does not read). Safe from any thread.
bool send_record(int fd, std::string_view record, std::chrono::milliseconds deadline);

struct Received {
  enum class Kind {
    kRecord,   // `size` bytes in the buffer
    kNone,     // nothing waiting (a spurious wake-up)
    kTooLong,  // longer than the buffer; dropped
    kClosed,   // the other end has closed, or the socket failed
  };
  Kind kind = Kind::kNone;
  std::size_t size = 0;
};

// One record without waiting. A record of zero bytes reads like the end of the socket; it is
// told apart by whether the other end has hung up.
Received receive_record(int fd, std::span<char> buffer);

}  // namespace tarnwick_core::tunnel_link
