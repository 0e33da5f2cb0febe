// The system's three files that say how a host name is looked up, read as the C library reads
// them: nsswitch.conf's "hosts:" line (its sources in order, each with its [STATUS=action]
// words), resolv.conf (name servers, search list, ndots, timeout, attempts, rotate) and the
// hosts file. Each is parsed once per change into a form a lookup only reads.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/container/small_vector.hpp>

namespace tarnwick_core::resolver {

// What a source said of a name, as nsswitch.conf names it.
enum class SourceStatus { kSuccess, kNotFound, kUnavail, kTryAgain };

// What the walk does after a source's status.
enum class SourceAction { kContinue, kReturn, kMerge };

struct HostSource {
  std::string name;  // as written: "files", "dns", "mdns4_minimal", ...
  // By SourceStatus; by default the walk ends only after a success.
  std::array<SourceAction, 4> on{SourceAction::kReturn, SourceAction::kContinue,
                                 SourceAction::kContinue, SourceAction::kContinue};

  SourceAction after(SourceStatus status) const { return on[static_cast<int>(status)]; }
};

struct HostSources {
  // The last "hosts" line's sources; "files dns" when the file or the line is missing, as the
  // C library assumes; none (nothing is found) when the line is empty or any line of a
  // database the C library knows cannot be read, which makes it ignore the whole file.
  std::vector<HostSource> sources;

  // The sources' names, in order.
  std::vector<std::string> order() const;
  // Whether a source other than "files" and "dns" is listed.
  bool has_other_source() const;
  // Whether an mDNS source ("mdns", "mdns4_minimal", ...) is listed.
  bool has_mdns() const;
};

// Reads `text` as nsswitch.conf.
HostSources parse_host_sources(std::string_view text);

// host.conf's "multi": whether a name of the hosts file has the addresses of all its lines or
// of the first only (the C library's default without the line).
bool parse_host_conf_multi(std::string_view text);

// resolv.conf's "options timeout:N attempts:N" (RES_OPTIONS overrides the file), bounded as
// the C library bounds them (30 s, 5 attempts); none when not given.
struct RetryOptions {
  std::optional<int> timeout_ms;
  std::optional<int> attempts;
};
RetryOptions parse_retry_options(std::string_view resolv_conf, std::string_view res_options = {});

// All of resolv.conf that a DNS lookup needs, so that nothing else reads the file.
struct ResolvConf {
  std::vector<std::string> servers;  // as written, at most 3; empty: the local one
  std::vector<std::string> search;   // the search list (or domain), at most 6 domains
  int ndots = 1;                     // at most 15
  bool rotate = false;
  RetryOptions retry;
};
// `local_domain` stands in for LOCALDOMAIN from the environment, `host_domain` for the domain
// of the machine's own name (the search list when the file gives none).
ResolvConf parse_resolv_conf(std::string_view text, std::string_view res_options = {},
                             const char* local_domain = nullptr, std::string_view host_domain = {});

// The hosts file as an index from name (canonical or alias, any case) to its addresses in the
// file's order, every line of the name taken, each address once. Block lists make it hundreds
// of thousands of lines: the names stay in one copy of the file's text, and a name's first
// address lives in its entry.
class HostsFile {
 public:
  HostsFile();
  HostsFile(HostsFile&&) = default;
  HostsFile& operator=(HostsFile&&) = default;
  HostsFile(const HostsFile&) = delete;
  HostsFile& operator=(const HostsFile&) = delete;

  static HostsFile parse(std::string_view text);

  // The addresses of `name`; empty when the file does not name it.
  std::span<const boost::asio::ip::address> find(std::string_view name) const;
  std::size_t names() const { return index_.size(); }

 private:
  std::unique_ptr<std::string> text_;  // in lower case; the index's names point into it
  std::unordered_map<std::string_view, boost::container::small_vector<boost::asio::ip::address, 1>>
      index_;
};

// Whether `name` lies in mDNS's ".local" domain (a trailing dot allowed, any case).
bool is_mdns_name(std::string_view name);

}  // namespace tarnwick_core::resolver
