/*
 * Turns one decoded push into calls on the tunnel's handlers. dispatch_push selects the on_push
 * overload for the variant's type; the overload checks or cleans the data, updates the session
 * state or the status slots, and awaits the handler. An empty result means the session goes on,
 * while a revocation or a failed posture check returns an outcome. Malformed relay tokens and DNS
 * entries are dropped without failing the session.
 */
#include "config_agent/dispatch.hpp"

#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "config/log.hpp"
#include "config_agent/control_status.hpp"
#include "util/text.hpp"
#include "util/url_text.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;

// ---- Defaults of the tunnel's side

asio::awaitable<void> PushHandlers::apply_peer_list(const std::vector<PeerInfo>&, AppliedPeerKeys&,
                                                    std::string_view) {
  co_return;
}
asio::awaitable<void> PushHandlers::apply_incoming_signal(const Signal&,
                                                          const crypto::SecretBytes<32>&) {
  co_return;
}
asio::awaitable<void> PushHandlers::update_relay_host(const std::string&) {
  co_return;
}
// False means this was not a first grant, so the RelayInfo handler logs no "relay available" line.
asio::awaitable<bool> PushHandlers::replace_relay_grant(RelayGrant) {
  co_return false;
}
asio::awaitable<void> PushHandlers::store_attestation_key(const std::string&) {
  co_return;
}
asio::awaitable<void> PushHandlers::reconcile_gateway(const HostedServices&) {
  co_return;
}
asio::awaitable<void> PushHandlers::agent_ended() {
  co_return;
}
asio::awaitable<void> PushHandlers::apply_dns_settings(DnsState) {
  co_return;
}
// Success with the last report untouched, so a PostureQuery leaves the session running.
asio::awaitable<Result<void>> PushHandlers::run_posture_check(const std::vector<std::string>&,
                                                              std::optional<std::string>&,
                                                              MessageSender&) {
  co_return Result<void>{};
}
// False means no run was started. The in-flight flag then stays clear, and a later push can ask
// again.
bool PushHandlers::spawn_health_checks(const std::vector<Check>&, ResultSender<HealthRun>) {
  return false;
}
bool PushHandlers::spawn_resource_dns(const std::vector<ResourceName>&, ResultSender<NameRun>) {
  return false;
}
asio::awaitable<Result<void>> PushHandlers::report_health(const HealthRun&, ControlSessionState&,
                                                          MessageSender&) {
  co_return Result<void>{};
}
asio::awaitable<Result<void>> PushHandlers::report_addresses(const NameRun&, ControlSessionState&,
                                                             MessageSender&) {
  co_return Result<void>{};
}

// ---- Helpers

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts the whole text or nothing. from_chars takes no plus sign, so one is removed first: "+7"
// gives 7, while "++7", "-1", "7a", an empty text and 4294967296 (one above the maximum) give
// none.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct MajorMinor {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

// Reads the first two parts and ignores the rest: "1.12.3" gives 1 and 12. A text without a dot,
// or with a letter in either part such as "v1.2", gives none.
std::optional<MajorMinor> read_major_minor(std::string_view version) {
  version = trim(version);
  const auto dot = version.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view minor = version.substr(dot + 1);
  // Without a second dot find returns npos, and substr then keeps the whole remainder.
  minor = minor.substr(0, minor.find('.'));
  const auto major_value = read_u32(version.substr(0, dot));
  const auto minor_value = read_u32(minor);
  if (!major_value || !minor_value) return std::nullopt;
  return MajorMinor{*major_value, *minor_value};
}

// Makes spellings of one name compare equal: " Db.Corp.. " becomes "db.corp". Only ASCII letters
// are lowered, other bytes pass unchanged. A name of nothing but dots becomes empty, which
// clean_dns_config counts as refused.
std::string normalise_dns_name(std::string_view name) {
  name = trim(name);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The error_code overload reports bad text without throwing. An IPv6 address also gives none.
std::optional<asio::ip::address_v4> read_ipv4(std::string_view text) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(trim(text)), error);
  if (error) return std::nullopt;
  return address;
}

// The first check (or name) with `id`, or null.
template <class T>
const T* first_with_id(const std::vector<T>& list, std::int64_t id) {
  for (const T& item : list) {
    if (item.resource_id == id) return &item;
  }
  return nullptr;
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> parse_relay_token(std::string_view hex) {
  std::array<std::uint8_t, 32> token{};
  // Exactly 64 digits are required, which also keeps both indexes in the loop within the text.
  if (hex.size() != token.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte, high digit first: "1f" is 1 * 16 + 15 = 31.
    token[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return token;
}

// Strips the URL from the outside in: "u:p@host:443/x" becomes "u:p@host:443", then "host:443",
// then "host". The path and query go before the search for '@', so an '@' inside them is not taken
// for the end of the user part.
std::string relay_host_from_url(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.find('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 host contains colons itself, so it is cut at the closing bracket and not at the first
  // colon.
  if (!rest.empty() && rest.front() == '[') {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find(']')));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::optional<std::string> version_skew_message(std::string_view server_version,
                                                std::string_view client_version) {
  // Tested before parsing, because an empty version would otherwise count as unreadable and give
  // no message.
  if (trim(server_version).empty()) {
    return fmt::format(
        "the coordination server is older than Tarnwick {} - too old to report its own "
        "version. Features added since then will be missing",
        client_version);
  }
  const auto server = read_major_minor(server_version);
  const auto client = read_major_minor(client_version);
  if (!server || !client) return std::nullopt;
  // Later parts do not count: 1.4.0 and 1.4.9 are no skew.
  if (server->major == client->major && server->minor == client->minor) return std::nullopt;
  // Compares numbers, major first: server 1.10 is newer than client 1.4, and 2.0 is newer than
  // 1.9. Equal pairs have already returned, so false means older.
  const bool server_newer = client->major < server->major ||
                            (client->major == server->major && client->minor < server->minor);
  return fmt::format(
      "coordination server is v{}, this client is v{} - the server is {}. Anything one side "
      "gained since the other's version simply won't be used; nothing is blocked",
      server_version, client_version,
      server_newer ? "newer than this client" : "older than this client");
}

DnsState clean_dns_config(const DnsConfig& push, std::size_t* refused) {
  DnsState settings;
  std::size_t bad_names = 0;
  for (const PushedDnsRecord& record : push.records) {
    std::string name = normalise_dns_name(record.name);
    const auto address = read_ipv4(record.address);
    // Counted before the skip, so an empty name is counted even when its address is bad too. A
    // record with a good name and a bad address is dropped without being counted.
    bad_names += name.empty() ? 1 : 0;
    if (name.empty() || !address) continue;
    // Names are compared after normalising, so "DB." and "db" are one record and the later one
    // wins.
    settings.records.insert_or_assign(std::move(name), *address);
  }
  for (const PushedNameserver& entry : push.nameservers) {
    DnsNameservers kept;
    for (const std::string& domain : entry.domains) {
      std::string name = normalise_dns_name(domain);
      bad_names += name.empty() ? 1 : 0;
      if (!name.empty()) kept.domains.push_back(std::move(name));
    }
    for (const std::string& server : entry.servers) {
      if (const auto address = read_ipv4(server)) kept.servers.push_back(*address);
    }
    // An entry needs at least one usable domain and one usable server. With either list empty the
    // whole entry is left out.
    if (!kept.domains.empty() && !kept.servers.empty()) {
      settings.nameservers.push_back(std::move(kept));
    }
  }
  if (refused) *refused = bad_names;
  return settings;
}

// ---- The handlers

namespace {

using MaybeOutcome = std::optional<SessionOutcome>;

asio::awaitable<MaybeOutcome> on_push(PeerList& push, DispatchContext& c) {
  // A list without an expiry clears the one an earlier list set.
  set_login_expires_at(push.login_expires_at.value_or(kNoLoginExpiry));
  co_await c.handlers.apply_peer_list(push.peers, c.applied_peer_keys, c.own_public_key_b64);
  co_return std::nullopt;
}

asio::awaitable<MaybeOutcome> on_push(Revoked&, DispatchContext& c) {
  c.log(
      "[tarnwick] this device has been REVOKED by the mesh admin - removing every peer and "
      "stopping the control channel");
  // An empty list goes through the ordinary peer-list path, so removal needs no code of its own.
  // The list is a named local because the handler holds a reference to it until the co_await ends;
  // stop is returned only after that.
  const std::vector<PeerInfo> none;
  co_await c.handlers.apply_peer_list(none, c.applied_peer_keys, c.own_public_key_b64);
  co_return SessionOutcome::stop();
}

asio::awaitable<MaybeOutcome> on_push(Signal& push, DispatchContext& c) {
  co_await c.handlers.apply_incoming_signal(push, c.private_key);
  co_return std::nullopt;
}

asio::awaitable<MaybeOutcome> on_push(RelayInfo& push, DispatchContext& c) {
  // Checked before anything is changed, so a malformed token leaves the current relay host and
  // grant in place.
  const auto token = parse_relay_token(push.token_hex);
  if (!token) {
    c.log(
        "[tarnwick] relay: server sent a malformed token, ignoring (relayed peers will stay "
        "unreachable)");
    co_return std::nullopt;
  }
  const std::string host = relay_host_from_url(push.url);
  // A URL without a host skips only this step; the grant below is still replaced.
  if (!host.empty()) co_await c.handlers.update_relay_host(host);
  // Must be taken before push.url is moved into the grant. The user part is removed so that it
  // does not reach the log.
  const std::string log_url = url_without_userinfo(push.url);
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  RelayGrant grant{std::move(push.url), *token, push.expires_at};
  const bool first = co_await c.handlers.replace_relay_grant(std::move(grant));
  if (first) c.log(fmt::format("[tarnwick] relay available at {}", outside_text(log_url)));
  co_return std::nullopt;
}

asio::awaitable<MaybeOutcome> on_push(ServerInfo& push, DispatchContext& c) {
  if (push.attestation_key_b64)
    co_await c.handlers.store_attestation_key(*push.attestation_key_b64);
  const std::string_view client_version = current_client_version();
  c.log(fmt::format("[tarnwick] coordination server is v{} (this client is v{})",
                    outside_text(push.server_version), client_version));
  // The slot gets the version as the server sent it; outside_text is applied only to the logged
  // copies.
  set_server_version(push.server_version);
  if (auto skew = version_skew_message(push.server_version, client_version)) {
    c.log(fmt::format("[tarnwick] version skew: {}", outside_text(*skew)));
  }
  co_return std::nullopt;
}

asio::awaitable<MaybeOutcome> on_push(HostedServices& push, DispatchContext& c) {
  co_await c.handlers.reconcile_gateway(push);
  co_return std::nullopt;
}

asio::awaitable<MaybeOutcome> on_push(PostureQuery& push, DispatchContext& c) {
  // Kept in the session state, so the list is still there after this push is gone. The check gets
  // the stored list and may update last_posture_report through its reference.
  c.state.posture_processes = std::move(push.process_paths);
  auto checked = co_await c.handlers.run_posture_check(c.state.posture_processes,
                                                       c.state.last_posture_report, c.sender);
  if (!checked) co_return SessionOutcome::failed(checked.error());
  co_return std::nullopt;
}

asio::awaitable<MaybeOutcome> on_push(DnsConfig& push, DispatchContext& c) {
  std::size_t refused = 0;
  // A push with no usable entries still produces empty settings, which are applied like any
  // others.
  DnsState settings = clean_dns_config(push, &refused);
  c.log(fmt::format("[tarnwick] custom DNS: {} record(s), {} nameserver(s)",
                    settings.records.size(), settings.nameservers.size()));
  if (refused > 0) {
    c.log(fmt::format("[tarnwick] custom DNS: refused {} name(s) that are not valid DNS names",
                      refused));
  }
  co_await c.handlers.apply_dns_settings(std::move(settings));
  co_return std::nullopt;
}

asio::awaitable<MaybeOutcome> on_push(ResourceHealthChecks& push, DispatchContext& c) {
  c.log(fmt::format("[tarnwick] health checks: probing {} Resource(s) this device routes",
                    push.checks.size()));
  ControlSessionState& s = c.state;
  // A resource keeps its history only while what is probed for it stays the same.
  std::erase_if(s.health_state, [&](const auto& entry) {
    // Compares the old list with the new one, so this has to run before push.checks replaces
    // s.health_checks. If resource 7 moves from port 80 to 443 its history goes; a resource
    // missing from either list loses its history too.
    const Check* before = first_with_id(s.health_checks, entry.first);
    const Check* after = first_with_id(push.checks, entry.first);
    return !before || !after || before->address != after->address || before->port != after->port;
  });
  s.health_checks = std::move(push.checks);
  // One run at a time. A push that arrives during a run replaces the stored list but starts no
  // second run.
  if (!s.health_in_flight) {
    s.health_in_flight = c.handlers.spawn_health_checks(s.health_checks, c.health_results);
  }
  co_return std::nullopt;
}

asio::awaitable<MaybeOutcome> on_push(ResourceNames& push, DispatchContext& c) {
  c.log(fmt::format("[tarnwick] resource dns: resolving {} named Resource(s) this device routes",
                    push.names.size()));
  ControlSessionState& s = c.state;
  // Forgets the addresses sent for a resource whose name changed or which left the list; an
  // unchanged name keeps its entry. As with the health checks, this needs the old list, so it
  // comes before the move.
  std::erase_if(s.sent_addresses, [&](const auto& entry) {
    const ResourceName* before = first_with_id(s.resource_names, entry.first);
    const ResourceName* after = first_with_id(push.names, entry.first);
    return !before || !after || before->name != after->name;
  });
  s.resource_names = std::move(push.names);
  if (!s.names_in_flight) {
    // The flag takes the handler's answer, so a run that did not start does not block the next
    // push.
    s.names_in_flight = c.handlers.spawn_resource_dns(s.resource_names, c.name_results);
  }
  co_return std::nullopt;
}

// An unknown message gives no outcome, so a server that sends newer kinds does not end the
// session.
asio::awaitable<MaybeOutcome> on_push(Unknown&, DispatchContext& c) {
  c.log("[tarnwick] ignoring a server message this client version does not know");
  co_return std::nullopt;
}

}  // namespace

// The push is held by value in this coroutine's frame. The handlers take references into it and
// may move parts out, and it lives until the co_await below finishes. The context is only
// referenced and must outlive the call.
asio::awaitable<std::optional<SessionOutcome>> dispatch_push(ServerPush push,
                                                             DispatchContext& context) {
  // The visitor is a plain function returning the handler's awaitable, not a coroutine, so
  // nothing it captures has to outlive it. A variant without a handler does not compile.
  auto handler = std::visit([&context](auto& variant) { return on_push(variant, context); }, push);
  // An Asio awaitable starts suspended, so the chosen handler's body first runs here, not inside
  // std::visit.
  co_return co_await std::move(handler);
}

}  // namespace tarnwick_core
