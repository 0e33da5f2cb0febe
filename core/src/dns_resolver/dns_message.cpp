/*
 * Reads DNS messages with every access bounds-checked first, and writes replies into a fixed
 * buffer. parse_query walks the questions and records with one offset that read_name moves along,
 * and one step budget shared by all names of the message. Only the first question is kept, in wire
 * form for echoing and as text for lookups. build_reply copies that wire form back, so it needs a
 * Query that parse_query filled successfully.
 */
#include "dns_resolver/dns_message.hpp"

#include <cstring>

namespace tarnwick_core::dns_resolver {

namespace {

constexpr std::size_t kMaxNameWire = 255;
constexpr std::uint8_t kPointerBits = 0xC0;

// Does no bounds check: callers must know that at + 1 is inside the data.
std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

void write_u16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value & 0xFF);
}

void append_label_text(std::string& text, const std::uint8_t* label, std::size_t size) {
  if (!text.empty()) text.push_back('.');
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = label[i];
    // A dot inside a label must not look like a label boundary. It is byte 46, so it comes out as
    // "\046", while a label "a" followed by "b" gives "a.b".
    if (c == '.' || c == '\\' || c < 0x20 || c == 0x7F) {
      text.push_back('\\');
      text.push_back(static_cast<char>('0' + c / 100));
      text.push_back(static_cast<char>('0' + (c / 10) % 10));
      text.push_back(static_cast<char>('0' + c % 10));
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
}

// Reads the name at `at`. Advances `at` past the name as it stands in the message (a pointer
// counts two bytes). With `wire` and `text`, also writes the name out uncompressed and as text.
std::optional<std::string_view> read_name(std::span<const std::uint8_t> data, std::size_t& at,
                                          std::size_t& steps_left, std::string* wire,
                                          std::string* text) {
  std::size_t pos = at;
  std::size_t wire_size = 0;
  bool jumped = false;
  // A pointer must go backwards, so a chain of them cannot loop; the count is a second guard.
  int jumps = 0;
  while (true) {
    // Labels, pointers and the closing root label cost one step apiece, charged before the byte is
    // read.
    if (steps_left == 0) return "names take too many steps to read";
    --steps_left;
    if (pos >= data.size()) return "name runs past the end of the message";
    const std::uint8_t length = data[pos];
    if ((length & kPointerBits) == kPointerBits) {
      if (pos + 1 >= data.size()) return "name runs past the end of the message";
      // The low six bits and the next byte form an offset from the start of the message: C0 0C
      // gives 12.
      const std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | data[pos + 1];
      if (target >= pos || ++jumps > 127) return "name compression pointer does not point back";
      // Only the first pointer fixes where reading resumes, two bytes after its start. Later jumps
      // happen elsewhere in the message and must not move the caller's offset.
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if ((length & kPointerBits) != 0) return "unknown label type";
    // Labels reached through pointers count too, so a short compressed name cannot expand past the
    // limit. A 63-byte label costs 64: three make 192, and a fourth would make 256 and fail.
    wire_size += 1 + length;
    if (wire_size > kMaxNameWire) return "name is longer than 255 bytes";
    // A label may end exactly at the end of the message; the next turn then fails for want of a
    // root label.
    if (pos + 1 + length > data.size()) return "name runs past the end of the message";
    if (wire) wire->append(reinterpret_cast<const char*>(&data[pos]), 1 + length);
    if (length == 0) {
      if (!jumped) at = pos + 1;
      return std::nullopt;
    }
    if (text) append_label_text(*text, &data[pos + 1], length);
    pos += 1 + length;
  }
}

}  // namespace

std::optional<std::string_view> parse_query(std::span<const std::uint8_t> datagram, Query& query) {
  if (datagram.size() < kHeaderSize) return "message is shorter than its 12-byte header";
  query.id = read_u16(datagram, 0);
  query.flags = read_u16(datagram, 2);
  query.question_count = read_u16(datagram, 4);
  // Added as size_t, since three 16-bit counts can reach 196605.
  const std::size_t records =
      std::size_t{read_u16(datagram, 6)} + read_u16(datagram, 8) + read_u16(datagram, 10);
  // read_name appends, so what the previous datagram left in a reused Query has to go first.
  query.name_wire.clear();
  query.name.clear();
  query.qtype = 0;
  query.qclass = 0;

  std::size_t at = kHeaderSize;
  std::size_t steps_left = datagram.size() + kExtraNameSteps;
  for (std::size_t i = 0; i < query.question_count; ++i) {
    const bool first = i == 0;
    if (auto error = read_name(datagram, at, steps_left, first ? &query.name_wire : nullptr,
                               first ? &query.name : nullptr)) {
      return error;
    }
    if (at + 4 > datagram.size()) return "question runs past the end of the message";
    if (first) {
      query.qtype = read_u16(datagram, at);
      query.qclass = read_u16(datagram, at + 2);
    }
    at += 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    if (auto error = read_name(datagram, at, steps_left, nullptr, nullptr)) return error;
    // The fixed part after a record's name is ten bytes: type, class, TTL and, at offset 8, the
    // data length.
    if (at + 10 > datagram.size()) return "record runs past the end of the message";
    const std::size_t data_size = read_u16(datagram, at + 8);
    at += 10;
    if (at + data_size > datagram.size()) return "record data runs past the end of the message";
    at += data_size;
  }
  return std::nullopt;
}

BuiltReply build_reply(const Query& query, Rcode rcode,
                       const std::optional<boost::asio::ip::address_v4>& address,
                       ReplyBuffer& out) {
  // This limit is what keeps the writes below inside the buffer: 12 + 255 + 4 + 16 = 287 bytes at
  // most.
  if (query.name_wire.empty() || query.name_wire.size() > kMaxNameWire) {
    return {0, "the question has no name to write back"};
  }
  std::uint8_t* p = out.data();
  write_u16(p, query.id);
  // The flags are built afresh, so no bit of the query's flags comes back in the reply.
  write_u16(p + 2, static_cast<std::uint16_t>(kFlagResponse | static_cast<std::uint8_t>(rcode)));
  write_u16(p + 4, 1);
  write_u16(p + 6, address ? 1 : 0);
  write_u16(p + 8, 0);
  write_u16(p + 10, 0);
  p += kHeaderSize;
  std::memcpy(p, query.name_wire.data(), query.name_wire.size());
  p += query.name_wire.size();
  write_u16(p, query.qtype);
  write_u16(p + 2, query.qclass);
  p += 4;
  // The record takes 16 bytes: pointer 2, type 2, class 2, TTL 4, data length 2, address 4.
  if (address) {
    // The answer names the question's name by pointing at it (offset 12).
    write_u16(p, static_cast<std::uint16_t>((kPointerBits << 8) | kHeaderSize));
    write_u16(p + 2, kTypeA);
    write_u16(p + 4, kClassIn);
    std::memset(p + 6, 0, 4);  // TTL 0: the mesh can change the address at any time
    write_u16(p + 10, 4);
    const auto bytes = address->to_bytes();
    std::memcpy(p + 12, bytes.data(), 4);
    p += 16;
  }
  return {static_cast<std::size_t>(p - out.data()), {}};
}

std::size_t build_format_error(std::uint16_t id, ReplyBuffer& out) {
  // Zeroing the header also sets all four section counts to 0, which matches a reply without a
  // question.
  std::memset(out.data(), 0, kHeaderSize);
  write_u16(out.data(), id);
  write_u16(out.data() + 2,
            static_cast<std::uint16_t>(kFlagResponse | static_cast<std::uint8_t>(Rcode::formerr)));
  return kHeaderSize;
}

}  // namespace tarnwick_core::dns_resolver
