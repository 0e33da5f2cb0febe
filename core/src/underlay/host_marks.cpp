/*
 * Builds the `ip` arguments, table names and table comments that carry the program's marks, and
 * reads those marks back out of what `ip` and `nft` print. Writers and readers are pairs over the
 * same constants: a name or comment must come back from its reader just as its writer made it, or
 * the program no longer knows its own objects. Most functions only turn text into text;
 * not_the_tunnels_device and program_nat_tables also ask the host, and the latter chains the nft
 * readers from table list to parsed comment.
 */
#include "underlay/host_marks.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "os_routes/run_command.hpp"

namespace tarnwick_core::underlay {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// nat_table_comment writes these two texts and read_table_comment expects them byte for byte;
// after a change to either, tables already loaded on a host would read as having no marks.
constexpr std::string_view kCommentPrefix = "ip_forward was ";
constexpr std::string_view kIndexPart = ", device index ";

std::string protocol_text() {
  return std::to_string(kRouteProtocol);
}

const char* family_flag(const IpNetwork& network) {
  return network.is_v4() ? "-4" : "-6";
}

// Lines of `text`, without their line feeds.
template <class Each>
void each_line(std::string_view text, Each each) {
  // Without a further line feed `end` is npos: substr then takes all that is left and the text is
  // emptied, which ends the loop. "a\nb\n" gives "a" and "b" and no empty third line. A callback
  // that returns false stops the walk.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (!each(text.substr(0, end))) return;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

bool valid_device_name(std::string_view name) {
  // 15 bytes is the longest name that fits the kernel's IFNAMSIZ of 16 with its closing zero.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::vector<std::string> device_route_args(std::string_view verb, const IpNetwork& network,
                                           std::string_view device) {
  // Add and delete, here and on the batch line, name the prefix through the same masked() text, so
  // that a delete finds what the add made.
  return {family_flag(network), "route", std::string(verb), network.masked().to_string(), "dev",
          std::string(device),  "proto", protocol_text()};
}

std::string device_route_batch_line(std::string_view verb, const IpNetwork& network,
                                    std::string_view device) {
  // The tool takes no family option on a batch line; it reads the family off the prefix.
  return fmt::format("route {} {} dev {} proto {}\n", verb, network.masked().to_string(), device,
                     kRouteProtocol);
}

std::optional<std::string> not_the_tunnels_device(HostNetwork& host, std::string_view device,
                                                  unsigned index) {
  // Index 0 means the index was not known, so there is nothing to compare and the caller may go
  // on.
  if (index == 0) return std::nullopt;
  const auto now = host.interface_index(device);
  if (!now) return fmt::format("the device {} is gone", device);
  // A tunnel made with index 9 that finds its device name at index 12 is told so here, and must
  // leave the routes alone.
  if (*now != index) {
    return fmt::format("{} is another device now (index {}, not {})", device, *now, index);
  }
  return std::nullopt;
}

std::vector<std::string> host_route_args(std::string_view verb, asio::ip::address_v4 host,
                                         const std::optional<asio::ip::address_v4>& gateway,
                                         std::string_view device, unsigned tunnel_index) {
  std::vector<std::string> args{"-4", "route", std::string(verb), host.to_string() + "/32"};
  if (gateway) {
    args.emplace_back("via");
    args.push_back(gateway->to_string());
  }
  // The elements of a braced list are const, so the loop variable is a copy and the move takes
  // from that copy. The metric comes from the tunnel device while "dev" names the physical one.
  for (std::string part : {std::string("dev"), std::string(device), std::string("proto"),
                           protocol_text(), std::string("metric"), std::to_string(tunnel_index)}) {
    args.push_back(std::move(part));
  }
  return args;
}

std::vector<std::string> ipv6_half_args(std::string_view verb, std::string_view half,
                                        unsigned tunnel_index) {
  // The kernel's IPv6 delete ignores the route type and, with no device named, matches a route
  // of any device: "dev lo", where every unreachable route lives, keeps a delete off another
  // tunnel's route of the half through its device (pushed routes carry the default metric,
  // 1024, which may well be some tunnel's index).
  return {"-6", "route", std::string(verb), "unreachable", std::string(half),           "dev",
          "lo", "proto", protocol_text(),   "metric",      std::to_string(tunnel_index)};
}

std::string nat_table_name(std::string_view device) {
  return std::string(kNatTablePrefix) + std::string(device);
}

std::optional<std::string> nat_table_device(std::string_view table) {
  if (!table.starts_with(kNatTablePrefix)) return std::nullopt;
  // "tarnwick_utun0" gives "utun0"; the bare prefix leaves an empty name, which valid_device_name
  // refuses.
  const std::string_view device = table.substr(kNatTablePrefix.size());
  if (!valid_device_name(device)) return std::nullopt;
  return std::string(device);
}

std::string nat_table_comment(int forwarding, unsigned device_index) {
  // Any value other than 1 is written as 0, as the reader takes only these two digits.
  std::string comment = fmt::format("{}{}", kCommentPrefix, forwarding == 1 ? 1 : 0);
  if (device_index != 0) comment += fmt::format("{}{}", kIndexPart, device_index);
  return comment;
}

std::optional<TableMarks> read_table_comment(std::string_view comment) {
  if (!comment.starts_with(kCommentPrefix)) return std::nullopt;
  comment.remove_prefix(kCommentPrefix.size());
  if (comment.empty() || (comment[0] != '0' && comment[0] != '1')) return std::nullopt;
  TableMarks marks;
  marks.forwarding = comment[0] - '0';
  comment.remove_prefix(1);
  if (comment.empty()) return marks;
  // Exactly one digit may stand before the index part: "ip_forward was 10" leaves "0" here and is
  // refused.
  if (!comment.starts_with(kIndexPart)) return std::nullopt;
  comment.remove_prefix(kIndexPart.size());
  unsigned index = 0;
  const auto [end, ec] = std::from_chars(comment.data(), comment.data() + comment.size(), index);
  // Takes only what nat_table_comment can write. An empty, signed or too large number fails in
  // from_chars, text after the number leaves `end` short, and "0" or "09" is refused because the
  // index is never written as 0 or with a leading zero. comment[0] is read last, when a parsed
  // number proves the text is not empty.
  if (ec != std::errc() || end != comment.data() + comment.size() || index == 0 ||
      comment[0] == '0') {
    return std::nullopt;
  }
  marks.device_index = index;
  return marks;
}

std::vector<std::string> nat_table_names(std::string_view listing) {
  std::vector<std::string> names;
  each_line(listing, [&names](std::string_view line) {
    line = trimmed(line);
    constexpr std::string_view kHead = "table ip ";
    // The space after "ip" keeps out tables of family ip6, and the device check drops names that
    // merely resemble the program's.
    if (line.starts_with(kHead) && nat_table_device(line.substr(kHead.size()))) {
      names.emplace_back(line.substr(kHead.size()));
    }
    return true;
  });
  return names;
}

std::optional<std::string> table_comment(std::string_view listing) {
  // The comment is the first line inside the table's braces, before its chains.
  std::optional<std::string> comment;
  bool inside = false;
  each_line(listing, [&](std::string_view line) {
    line = trimmed(line);
    // Lines are skipped up to the table's opening line; the one right after it decides the result,
    // and the walk ends there. A comment further down, such as one on a rule, is thus never taken
    // for the table's.
    if (!inside) {
      inside = line.starts_with("table ") && line.ends_with("{");
      return true;
    }
    constexpr std::string_view kHead = "comment \"";
    // A line of just the head ends in a quote too, the opening one. The length check keeps it out,
    // as the subtraction below would wrap around.
    if (line.starts_with(kHead) && line.size() > kHead.size() && line.back() == '"') {
      comment = std::string(line.substr(kHead.size(), line.size() - kHead.size() - 1));
    }
    return false;
  });
  return comment;
}

// Only a failed list is an error of the whole call. `host` is held by reference across the waits,
// so it must outlive them.
asio::awaitable<Result<std::vector<NatTable>>> program_nat_tables(HostNetwork& host) {
  std::vector<std::string> list_args{"list", "tables", "ip"};
  auto listing = co_await host.output(kNftProgram, std::move(list_args));
  if (!listing) co_return std::move(listing).take_error();
  std::vector<NatTable> tables;
  for (std::string& name : nat_table_names(*listing)) {
    std::vector<std::string> args{"-t", "list", "table", "ip", name};
    auto table = co_await host.output(kNftProgram, std::move(args));
    // Gone meanwhile: another tunnel's stop.
    if (!table) continue;
    const auto comment = table_comment(*table);
    const auto marks = comment ? read_table_comment(*comment) : std::nullopt;
    // A table whose comment is absent or of another form is still returned, with both values
    // empty, so callers can count it. The name is moved only now, after the arguments above took
    // their copy.
    tables.push_back(NatTable{std::move(name),
                              marks ? std::optional<int>(marks->forwarding) : std::nullopt,
                              marks ? marks->device_index : std::nullopt});
  }
  co_return tables;
}

std::vector<json::object> ip_route_entries(std::string_view ip_json) {
  std::vector<json::object> entries;
  json::error_code ec;
  // With an error code given, malformed or empty text sets `ec` instead of throwing, and the
  // caller gets no routes.
  json::value parsed = json::parse(json::string_view(ip_json.data(), ip_json.size()), ec);
  if (ec || !parsed.is_array()) return entries;
  for (json::value& item : parsed.get_array()) {
    if (item.is_object()) entries.push_back(std::move(item.get_object()));
  }
  return entries;
}

// Neither protocol nor route type is looked at here, so the listing must already be filtered by
// both, or a foreign route could pass for one of the program's.
std::vector<MarkedHalf> marked_ipv6_halves(std::string_view ip_json) {
  std::vector<MarkedHalf> halves;
  for (const json::object& route : ip_route_entries(ip_json)) {
    const json::object* entry = &route;
    const json::value* dst = entry->if_contains("dst");
    const json::value* metric = entry->if_contains("metric");
    if (dst == nullptr || !dst->is_string() || metric == nullptr) continue;
    const std::string_view half(dst->get_string().data(), dst->get_string().size());
    if (half != kIpv6Halves[0] && half != kIpv6Halves[1]) continue;
    std::uint64_t index = 0;
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so an
    // ordinary metric takes the second branch.
    if (metric->is_uint64()) {
      index = metric->get_uint64();
    } else if (metric->is_int64() && metric->get_int64() >= 0) {
      index = static_cast<std::uint64_t>(metric->get_int64());
    } else {
      continue;
    }
    // Zero stands for an unknown index and marks no tunnel. The upper bound keeps the cast from
    // cutting the value: 4294967305 would turn into index 9.
    if (index == 0 || index > UINT32_MAX) continue;
    halves.push_back(MarkedHalf{std::string(half), static_cast<unsigned>(index)});
  }
  return halves;
}

}  // namespace tarnwick_core::underlay
