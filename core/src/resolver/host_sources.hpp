// What the system's files say about host lookups beyond what c-ares reads itself: which sources
// nsswitch.conf asks, in its order, and so which names the resolver's own DNS cannot answer
// alone (a source other than the hosts file and DNS, such as mDNS, the machine's own name or
// containers, is only reachable through getaddrinfo); and resolv.conf's time-out and attempts,
// which c-ares 1.18 does not take from the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_core::resolver {

struct HostSources {
  // The "hosts:" line's sources, without their [action] words; "files dns" when the file or
  // the line is missing, as the C library assumes.
  std::vector<std::string> order;

  // Whether a source other than "files" and "dns" is listed.
  bool has_other_source() const;
  // Whether an mDNS source ("mdns", "mdns4_minimal", ...) is listed.
  bool has_mdns() const;
};

// Reads `text` as nsswitch.conf.
HostSources parse_host_sources(std::string_view text);
// Reads the system's nsswitch.conf.
HostSources read_host_sources(const std::string& path = "/etc/nsswitch.conf");

// resolv.conf's "options timeout:N attempts:N" (RES_OPTIONS overrides the file), bounded as
// the C library bounds them (30 s, 5 attempts); none when not given.
struct RetryOptions {
  std::optional<int> timeout_ms;
  std::optional<int> attempts;
};
RetryOptions parse_retry_options(std::string_view resolv_conf, std::string_view res_options = {});
RetryOptions read_retry_options(const std::string& path = "/etc/resolv.conf");

// Whether `name` lies in mDNS's ".local" domain (a trailing dot allowed, any case).
bool is_mdns_name(std::string_view name);

}  // namespace tarnwick_core::resolver
