#include "resolver/address_order.hpp"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "util/ip_network.hpp"

namespace tarnwick_core::resolver {

namespace ip = boost::asio::ip;

namespace {

using Bytes = std::array<unsigned char, 16>;

// IPv4 as the tables see it: mapped into IPv6.
Bytes as_v6(const ip::address& address) {
  return address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes()
                         : address.to_v6().to_bytes();
}

std::uint32_t v4_number(const ip::address& address) {
  return address.to_v4().to_uint();
}

bool prefix_matches(const Bytes& address, const AddressPolicy::Prefix& entry) {
  unsigned bits = entry.bits;
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (entry.prefix[i] != address[i]) return false;
  }
  if (bits == 0) return true;
  const unsigned mask = (0xff00u >> bits) & 0xffu;
  return (entry.prefix[i] & mask) == (address[i] & mask);
}

int value_of(const std::vector<AddressPolicy::Prefix>& table, const ip::address& address,
             int otherwise) {
  const Bytes bytes = as_v6(address);
  for (const auto& entry : table) {
    if (prefix_matches(bytes, entry)) return entry.value;
  }
  return otherwise;
}

AddressPolicy::Prefix prefix(std::string_view text, unsigned bits, int value) {
  AddressPolicy::Prefix entry;
  entry.prefix = ip::make_address_v6(std::string(text)).to_bytes();
  entry.bits = bits;
  entry.value = value;
  return entry;
}

// A number as strtoul reads the C library's gai.conf fields: an optional sign, then digits to
// the end; nothing at all is 0. A "-" negates in unsigned arithmetic, as strtoul does: "-0" is
// 0, "-1" the largest number (which no field takes).
std::optional<unsigned long> whole_number(std::string_view text) {
  if (text.empty()) return 0;
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? 0ul - value : value;
}

// Most specific first; entries of one length keep the file's order.
template <class Entry, class Key>
void most_specific_first(std::vector<Entry>& table, Key key) {
  std::stable_sort(table.begin(), table.end(),
                   [&](const Entry& a, const Entry& b) { return key(a) > key(b); });
}

}  // namespace

AddressPolicy AddressPolicy::defaults() {
  AddressPolicy policy;
  policy.labels = {prefix("::1", 128, 0),       prefix("2002::", 16, 2), prefix("::", 96, 3),
                   prefix("::ffff:0:0", 96, 4), prefix("fec0::", 10, 5), prefix("fc00::", 7, 6),
                   prefix("2001::", 32, 7),     prefix("::", 0, 1)};
  policy.precedences = {prefix("::1", 128, 50), prefix("2002::", 16, 30), prefix("::", 96, 20),
                        prefix("::ffff:0:0", 96, 10), prefix("::", 0, 40)};
  policy.scopes = {{0xa9fe0000u, 0xffff0000u, 2}, {0x7f000000u, 0xff000000u, 2}, {0, 0, 14}};
  return policy;
}

AddressPolicy AddressPolicy::parse(std::string_view text) {
  std::vector<Prefix> labels, precedences;
  std::vector<Scope> scopes;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size() && words.size() < 3;) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() < 2) continue;
    const std::string_view command = words[0], where = words[1];
    const std::string_view given = words.size() > 2 ? words[2] : std::string_view();
    const auto slash = where.find('/');
    const std::string address(where.substr(0, slash));
    std::optional<unsigned long> length;
    if (slash != std::string_view::npos) {
      length = whole_number(where.substr(slash + 1));
      if (!length) continue;
    }
    const std::optional<unsigned long> value = whole_number(given);
    if (!value || *value > static_cast<unsigned long>(INT32_MAX)) continue;
    boost::system::error_code ec;
    if (command == "label" || command == "precedence") {
      const ip::address_v6 v6 = ip::make_address_v6(address, ec);
      const unsigned long bits = length.value_or(128);
      if (ec || bits > 128) continue;
      Prefix entry{v6.to_bytes(), static_cast<unsigned>(bits), static_cast<int>(*value)};
      (command == "label" ? labels : precedences).push_back(entry);
    } else if (command == "scopev4") {
      // An IPv4 network, written as such or mapped into IPv6.
      unsigned long bits = 0;
      std::uint32_t network = 0;
      const ip::address_v6 v6 = ip::make_address_v6(address, ec);
      if (!ec) {
        bits = length.value_or(128);
        if (!v6.is_v4_mapped() || bits < 96 || bits > 128) continue;
        network = ip::make_address_v4(ip::v4_mapped, v6).to_uint();
      } else {
        const ip::address_v4 v4 = ip::make_address_v4(address, ec);
        bits = length.value_or(32) + 96;
        if (ec || bits > 128) continue;
        network = v4.to_uint();
      }
      const std::uint32_t mask = bits == 96 ? 0 : 0xffffffffu << (128 - bits);
      scopes.push_back({network & mask, mask, static_cast<int>(*value)});
    }
  }
  AddressPolicy policy = defaults();
  const auto with_catch_all = [](std::vector<Prefix> table, int value) {
    if (std::none_of(table.begin(), table.end(), [](const Prefix& p) { return p.bits == 0; }))
      table.push_back(Prefix{{}, 0, value});
    most_specific_first(table, [](const Prefix& p) { return p.bits; });
    return table;
  };
  if (!labels.empty()) policy.labels = with_catch_all(std::move(labels), 1);
  if (!precedences.empty()) policy.precedences = with_catch_all(std::move(precedences), 40);
  if (!scopes.empty()) {
    if (std::none_of(scopes.begin(), scopes.end(), [](const Scope& s) { return s.mask == 0; }))
      scopes.push_back(Scope{0, 0, 14});
    most_specific_first(scopes, [](const Scope& s) { return std::popcount(s.mask); });
    policy.scopes = std::move(scopes);
  }
  return policy;
}

int AddressPolicy::label(const ip::address& address) const {
  return value_of(labels, address, INT32_MAX);
}

int AddressPolicy::precedence(const ip::address& address) const {
  return value_of(precedences, address, 0);
}

int AddressPolicy::scope(const ip::address& address) const {
  if (address.is_v4()) {
    const std::uint32_t number = v4_number(address);
    for (const Scope& entry : scopes) {
      if ((number & entry.mask) == entry.address) return entry.scope;
    }
    return 14;
  }
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_multicast()) return v6.to_bytes()[1] & 0x0f;
  if (v6.is_link_local() || v6.is_loopback()) return 2;
  if (v6.is_site_local()) return 5;
  return 14;
}

namespace {

// The leading bits two words share (32 when they are equal).
int shared_bits(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t diff = a ^ b;
  return diff == 0 ? 32 : std::countl_zero(diff);
}

std::uint32_t word_of(const Bytes& bytes, int i) {
  return (std::uint32_t{bytes[i * 4]} << 24) | (std::uint32_t{bytes[i * 4 + 1]} << 16) |
         (std::uint32_t{bytes[i * 4 + 2]} << 8) | bytes[i * 4 + 3];
}

// The longest-prefix rule as the C library has it: for IPv4 only within the source's own
// network (by its prefix length), for IPv6 within the first 32-bit word where either pair
// differs.
std::pair<int, int> prefix_bits(const ip::address& d1, const SourceFacts& f1, const ip::address& d2,
                                const SourceFacts& f2) {
  if (d1.is_v4()) {
    const auto within = [](const ip::address& d, const SourceFacts& f) {
      const std::uint32_t dst = v4_number(d), src = v4_number(*f.source);
      // A length of 0 makes the C library's mask all ones (its shift by 32).
      const std::uint32_t mask =
          f.prefix_length == 0 ? 0xffffffffu : 0xffffffffu << (32 - f.prefix_length);
      return (src & mask) == (dst & mask) ? shared_bits(dst, src) : 0;
    };
    return {within(d1, f1), within(d2, f2)};
  }
  const Bytes a = d1.to_v6().to_bytes(), sa = as_v6(*f1.source);
  const Bytes b = d2.to_v6().to_bytes(), sb = as_v6(*f2.source);
  for (int i = 0; i < 4; ++i) {
    if (word_of(a, i) != word_of(sa, i) || word_of(b, i) != word_of(sb, i))
      return {shared_bits(word_of(a, i), word_of(sa, i)),
              shared_bits(word_of(b, i), word_of(sb, i))};
  }
  return {0, 0};
}

struct Entry {
  const ip::address* destination;
  const SourceFacts* facts;
  std::size_t order;
};

// Negative when `a` goes first.
int compare(const Entry& a, const Entry& b, const AddressPolicy& policy) {
  const SourceFacts &fa = *a.facts, &fb = *b.facts;
  const ip::address &da = *a.destination, &db = *b.destination;
  if (fa.source.has_value() != fb.source.has_value()) return fa.source ? -1 : 1;
  const bool sourced = fa.source.has_value();
  const int scope_a = policy.scope(da), scope_b = policy.scope(db);
  if (sourced) {
    const bool match_a = scope_a == policy.scope(*fa.source);
    const bool match_b = scope_b == policy.scope(*fb.source);
    if (match_a != match_b) return match_a ? -1 : 1;
    if (fa.deprecated != fb.deprecated) return fa.deprecated ? 1 : -1;
    const bool label_a = policy.label(da) == policy.label(*fa.source);
    const bool label_b = policy.label(db) == policy.label(*fb.source);
    if (label_a != label_b) return label_a ? -1 : 1;
  }
  const int precedence_a = policy.precedence(da), precedence_b = policy.precedence(db);
  if (precedence_a != precedence_b) return precedence_a > precedence_b ? -1 : 1;
  if (sourced && fa.index != fb.index && fa.native != fb.native) return fa.native ? -1 : 1;
  if (scope_a != scope_b) return scope_a < scope_b ? -1 : 1;
  if (sourced && da.is_v4() == db.is_v4()) {
    const auto [bits_a, bits_b] = prefix_bits(da, fa, db, fb);
    if (bits_a != bits_b) return bits_a > bits_b ? -1 : 1;
  }
  return a.order < b.order ? -1 : 1;
}

// The C library's merge sort, step for step: its comparison need not be transitive (the
// longest-prefix rule compares only within a family), so another sort could order otherwise.
void merge_sort(Entry* entries, std::size_t count, Entry* scratch,
                const std::function<int(const Entry&, const Entry&)>& less) {
  if (count <= 1) return;
  std::size_t n1 = count / 2, n2 = count - n1;
  Entry* b1 = entries;
  Entry* b2 = entries + n1;
  merge_sort(b1, n1, scratch, less);
  merge_sort(b2, n2, scratch, less);
  Entry* out = scratch;
  while (n1 > 0 && n2 > 0) {
    if (less(*b1, *b2) <= 0) {
      *out++ = *b1++;
      --n1;
    } else {
      *out++ = *b2++;
      --n2;
    }
  }
  if (n1 > 0) std::copy(b1, b1 + n1, out);
  std::copy(scratch, scratch + (count - n2), entries);
}

}  // namespace

std::vector<ip::address> order_addresses(const std::vector<ip::address>& addresses,
                                         const std::vector<SourceFacts>& facts,
                                         const AddressPolicy& policy) {
  // As getaddrinfo asked for no socket type sorts them: each address once per type, three.
  constexpr std::size_t kTypes = 3;
  std::vector<Entry> entries;
  entries.reserve(addresses.size() * kTypes);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    for (std::size_t t = 0; t < kTypes; ++t)
      entries.push_back({&addresses[i], &facts[i], entries.size()});
  }
  std::vector<Entry> scratch(entries.size());
  merge_sort(entries.data(), entries.size(), scratch.data(),
             [&policy](const Entry& a, const Entry& b) { return compare(a, b, policy); });
  std::vector<ip::address> ordered;
  ordered.reserve(entries.size());
  for (const Entry& entry : entries) ordered.push_back(*entry.destination);
  keep_first_of_each(ordered);
  return ordered;
}

namespace {

// The address the kernel would send from to `destination`; none when it has no route.
std::optional<ip::address> source_for(const ip::address& destination) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (destination.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&to);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(9);
    const auto bytes = destination.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(9);
    const auto bytes = destination.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    sin6->sin6_scope_id = static_cast<std::uint32_t>(destination.to_v6().scope_id());
    length = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  std::optional<ip::address> source;
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &from_length) == 0) {
    if (from.ss_family == AF_INET) {
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, bytes.size());
      source = ip::address_v4(bytes);
    } else if (from.ss_family == AF_INET6) {
      Bytes bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, bytes.size());
      source = ip::address_v6(bytes);
    }
  }
  ::close(fd);
  return source;
}

// The kernel's netlink messages are aligned in its buffer as its macros step through them; the
// casts from bytes that those macros make are what the format asks for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-align"

// One netlink dump of the kernel's routing layer (`type`: RTM_GETADDR or RTM_GETLINK), each
// message handed to `each`. False when it could not be read whole.
bool netlink_dump(std::uint16_t type, const std::function<void(const nlmsghdr&)>& each) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    rtgenmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool whole = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel) == static_cast<ssize_t>(sizeof request);
  // Whole messages' worth of aligned room.
  std::vector<nlmsghdr> storage(32 * 1024 / sizeof(nlmsghdr));
  char* const buffer = reinterpret_cast<char*>(storage.data());
  const std::size_t room = storage.size() * sizeof(nlmsghdr);
  for (bool done = !whole; !done;) {
    const ssize_t got = ::recv(fd, buffer, room, 0);
    if (got <= 0) {
      whole = false;
      break;
    }
    auto left = static_cast<unsigned>(got);
    for (nlmsghdr* header = storage.data(); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        whole = false;
        done = true;
        break;
      }
      each(*header);
    }
  }
  ::close(fd);
  return whole;
}

struct OwnAddress {
  bool deprecated = false;
  unsigned prefix_length = 0;
  std::uint32_t index = 0;
};

struct Interfaces {
  ConfiguredFamilies families{false, false};
  std::map<Bytes, OwnAddress> addresses;  // IPv4 mapped into IPv6
  bool read = false;
};

// The machine's addresses, as the C library lists them for its sort: their facts are known
// only when it has an IPv6 address besides loopback.
Interfaces read_interfaces() {
  Interfaces found;
  found.read = netlink_dump(RTM_GETADDR, [&found](const nlmsghdr& header) {
    if (header.nlmsg_type != RTM_NEWADDR) return;
    const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
    if (message->ifa_family != AF_INET && message->ifa_family != AF_INET6) return;
    const void* local = nullptr;
    const void* address = nullptr;
    auto length = static_cast<unsigned>(IFA_PAYLOAD(&header));
    for (auto* attribute = IFA_RTA(message); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == IFA_LOCAL) local = RTA_DATA(attribute);
      if (attribute->rta_type == IFA_ADDRESS) address = RTA_DATA(attribute);
    }
    if (address == nullptr) address = local;
    if (address == nullptr) return;
    Bytes bytes{};
    if (message->ifa_family == AF_INET) {
      bytes[10] = bytes[11] = 0xff;
      std::memcpy(bytes.data() + 12, address, 4);
      if (!(bytes[12] == 127 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 1))
        found.families.ipv4 = true;
    } else {
      std::memcpy(bytes.data(), address, 16);
      if (!ip::address_v6(bytes).is_loopback()) found.families.ipv6 = true;
    }
    found.addresses.emplace(
        bytes, OwnAddress{(message->ifa_flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC)) != 0,
                          message->ifa_prefixlen, message->ifa_index});
  });
  return found;
}

// The interfaces that carry IPv6 over IPv4 (not native transport).
std::map<std::uint32_t, bool> native_links() {
  std::map<std::uint32_t, bool> native;
  netlink_dump(RTM_GETLINK, [&native](const nlmsghdr& header) {
    if (header.nlmsg_type != RTM_NEWLINK) return;
    const auto* message = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
    native[static_cast<std::uint32_t>(message->ifi_index)] = message->ifi_type != ARPHRD_TUNNEL6 &&
                                                             message->ifi_type != ARPHRD_TUNNEL &&
                                                             message->ifi_type != ARPHRD_SIT;
  });
  return native;
}

#pragma GCC diagnostic pop

}  // namespace

namespace {

// The machine's addresses and links as last dumped, dumped again only after the kernel said
// that one changed: a lookup never waits for a dump (which waits for the routing layer's lock,
// held long while another program makes or removes namespaces) unless the interfaces changed.
// Per thread, in that thread's network namespace; the resolver's thread is the one that asks.
class InterfaceCache {
 public:
  InterfaceCache() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~InterfaceCache() {
    if (fd_ >= 0) ::close(fd_);
  }
  InterfaceCache(const InterfaceCache&) = delete;
  InterfaceCache& operator=(const InterfaceCache&) = delete;

  const Interfaces& interfaces() {
    refresh();
    return interfaces_;
  }
  // Of the links as at the last interfaces(): no refresh between the two.
  const std::map<std::uint32_t, bool>& native() {
    if (!native_) native_ = native_links();
    return *native_;
  }

 private:
  void refresh() {
    // Without the watch (or after a failed dump), every use dumps.
    bool changed = fd_ < 0 || !interfaces_.read;
    if (fd_ >= 0) {
      char news[8192];
      for (;;) {
        const ssize_t got = ::recv(fd_, news, sizeof news, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && errno == ENOBUFS)) {
          changed = true;  // a change, or more than the socket could keep
          continue;
        }
        break;
      }
    }
    if (!changed) return;
    interfaces_ = read_interfaces();
    native_.reset();
  }

  int fd_ = -1;
  Interfaces interfaces_;
  std::optional<std::map<std::uint32_t, bool>> native_;
};

InterfaceCache& interface_cache() {
  thread_local InterfaceCache cache;
  return cache;
}

}  // namespace

ConfiguredFamilies configured_families() {
  const Interfaces& interfaces = interface_cache().interfaces();
  // Unknown: both, as the C library assumes.
  if (!interfaces.read) return {};
  return interfaces.families;
}

void sort_addresses(std::vector<ip::address>& addresses, const AddressPolicy& policy) {
  if (addresses.size() < 2) return;
  InterfaceCache& cache = interface_cache();
  const Interfaces& interfaces = cache.interfaces();
  std::vector<SourceFacts> facts(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    facts[i].source = source_for(addresses[i]);
    // The facts of source addresses are known only with an IPv6 address besides loopback.
    if (!facts[i].source || !interfaces.families.ipv6) continue;
    const auto own = interfaces.addresses.find(as_v6(*facts[i].source));
    if (own == interfaces.addresses.end()) continue;
    facts[i].deprecated = own->second.deprecated;
    facts[i].prefix_length = own->second.prefix_length;
    facts[i].index = own->second.index;
    const auto& native = cache.native();
    const auto link = native.find(own->second.index);
    facts[i].native = link != native.end() && link->second;
  }
  addresses = order_addresses(addresses, facts, policy);
}

}  // namespace tarnwick_core::resolver
