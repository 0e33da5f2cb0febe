/*
 * Looks in the first bytes of a connection for the server name in a TLS ClientHello. No state is
 * kept between calls, so a caller that got need_more offers the longer input again from its first
 * byte. scan_client_hello takes records off the input, joins their payloads and walks the
 * handshake messages in them; read_hello_body then takes the first ClientHello apart. Both read
 * through Reader, and a short read means different things by level: need_more for a record or
 * message still arriving, invalid inside a ClientHello that is already complete.
 */
#include "reverse_proxy/client_hello.hpp"

#include <string_view>
#include <vector>

#include "os_routes/command.hpp"

namespace tarnwick_core::reverse_proxy {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostName = 0;
// RFC 8446 5.1: a plaintext record carries at most 2^14 bytes.
constexpr std::size_t kMaxRecord = 16384;

// A bounds-checked reader over one byte range; every read fails once the range is short.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool u8(std::uint8_t& out) {
    if (bytes_.size() < 1) return false;
    out = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (bytes_.size() < 2) return false;
    // Network byte order: the bytes 01 02 give 1 * 256 + 2 = 258.
    out = static_cast<std::uint16_t>((bytes_[0] << 8) | bytes_[1]);
    bytes_ = bytes_.subspan(2);
    return true;
  }
  bool u24(std::uint32_t& out) {
    if (bytes_.size() < 3) return false;
    out = (std::uint32_t{bytes_[0]} << 16) | (std::uint32_t{bytes_[1]} << 8) | bytes_[2];
    bytes_ = bytes_.subspan(3);
    return true;
  }
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (bytes_.size() < n) return false;
    out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return true;
  }
  bool skip(std::size_t n) {
    std::span<const std::uint8_t> ignored;
    return take(n, ignored);
  }
  // A vector with a length prefix of `width` bytes.
  bool vec(int width, std::span<const std::uint8_t>& out) {
    // When the prefix reads but the content is short, the prefix is already consumed. A caller
    // that wants to try again must therefore read from a copy.
    std::uint32_t n = 0;
    if (width == 1) {
      std::uint8_t v = 0;
      if (!u8(v)) return false;
      n = v;
    } else if (width == 2) {
      std::uint16_t v = 0;
      if (!u16(v)) return false;
      n = v;
    } else if (!u24(n)) {
      return false;
    }
    return take(n, out);
  }
  bool empty() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// There is no value for "too short": the body is handed over only once its whole announced length
// is there, so a short read in it is an error.
enum class BodyResult { malformed, parsed };

// The body of one ClientHello (after its 4-byte header).
BodyResult read_hello_body(std::span<const std::uint8_t> body, std::optional<std::string>& name) {
  Reader r(body);
  std::span<const std::uint8_t> part;
  if (!r.skip(2 + 32)) return BodyResult::malformed;                      // legacy_version, random
  if (!r.vec(1, part) || part.size() > 32) return BodyResult::malformed;  // session id
  // Cipher suites take two bytes each, so an odd length cannot be a list of them.
  if (!r.vec(2, part) || part.empty() || part.size() % 2 != 0) return BodyResult::malformed;
  if (!r.vec(1, part) || part.empty()) return BodyResult::malformed;  // compression
  if (r.empty()) return BodyResult::parsed;                           // no extensions
  std::span<const std::uint8_t> extensions;
  // The extension block must fill the rest of the body exactly; bytes left over after it make the
  // hello malformed.
  if (!r.vec(2, extensions) || !r.empty()) return BodyResult::malformed;
  Reader ext(extensions);
  bool seen_server_name = false;
  while (!ext.empty()) {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> data;
    if (!ext.u16(type) || !ext.vec(2, data)) return BodyResult::malformed;
    // Only the first server_name extension is read. A repeated one is stepped over, though its
    // length has still been checked.
    if (type != kServerNameExtension || seen_server_name) continue;
    seen_server_name = true;
    Reader sni(data);
    std::span<const std::uint8_t> list;
    if (!sni.vec(2, list) || !sni.empty()) return BodyResult::malformed;
    Reader entries(list);
    while (!entries.empty()) {
      std::uint8_t name_type = 0;
      std::span<const std::uint8_t> host;
      if (!entries.u8(name_type) || !entries.vec(2, host)) return BodyResult::malformed;
      const std::string_view text(reinterpret_cast<const char*>(host.data()), host.size());
      // The lossy conversion changes any text that is not valid UTF-8, so equality proves it
      // valid. `!name` keeps the first match, and the loop still runs on, so a malformed later
      // entry fails the whole hello.
      if (!name && name_type == kHostName && os_routes::utf8_lossy(text) == text)
        name.emplace(text);
    }
  }
  return BodyResult::parsed;
}

}  // namespace

HelloScan scan_client_hello(std::span<const std::uint8_t> bytes) {
  HelloScan scan;
  // The handshake bytes of the leading run of handshake records, joined.
  std::vector<std::uint8_t> handshake;
  Reader records(bytes);
  bool first_record = true;
  bool more_records = true;
  while (more_records) {
    std::uint8_t type = 0;
    std::uint16_t version = 0;
    std::uint16_t length = 0;
    // The record is read on a copy; `records` moves on only when header and payload are both there
    // in full.
    Reader head = records;
    // Each header field is checked as soon as it arrives. A first byte of 71 is thus invalid at
    // once, without waiting for the other four header bytes, while empty input leaves the loop and
    // gives need_more.
    if (!head.u8(type)) break;
    if (type != kHandshakeRecord) {
      if (first_record) return HelloScan{HelloScan::Status::invalid, {}};
      more_records = false;  // a record of another kind ends the handshake run
      break;
    }
    if (!head.u16(version)) break;
    // Only the major version byte counts: 0x0301 and 0x0303 both pass.
    if ((version >> 8) != 3) return HelloScan{HelloScan::Status::invalid, {}};
    if (!head.u16(length)) break;
    if (length == 0 || length > kMaxRecord) return HelloScan{HelloScan::Status::invalid, {}};
    std::span<const std::uint8_t> fragment;
    if (!head.take(length, fragment)) break;
    records = head;
    first_record = false;
    // Appending may move the vector's storage, so the message reader below is built anew for each
    // record and starts again at the first message. Spans from an earlier round must not be kept.
    handshake.insert(handshake.end(), fragment.begin(), fragment.end());

    // Walk the complete handshake messages joined so far.
    Reader messages(handshake);
    for (;;) {
      std::uint8_t msg_type = 0;
      std::uint32_t msg_length = 0;
      std::span<const std::uint8_t> body;
      Reader m = messages;
      if (!m.u8(msg_type) || !m.u24(msg_length)) break;
      if (!m.take(msg_length, body)) break;
      messages = m;
      // A complete handshake message of another type is stepped over.
      if (msg_type != kClientHello) continue;
      // On failure a new result is returned instead of `scan`, because a name may already have
      // been stored there before the malformed part was reached.
      if (read_hello_body(body, scan.server_name) == BodyResult::malformed) {
        return HelloScan{HelloScan::Status::invalid, {}};
      }
      scan.status = HelloScan::Status::done;
      return scan;
    }
  }
  // Reached with more_records false only after at least one handshake record. Every other way out
  // of the loop is a record that has not fully arrived.
  if (!more_records) {
    // The handshake run ended without a ClientHello.
    scan.status = HelloScan::Status::done;
    return scan;
  }
  scan.status = HelloScan::Status::need_more;
  return scan;
}

}  // namespace tarnwick_core::reverse_proxy
