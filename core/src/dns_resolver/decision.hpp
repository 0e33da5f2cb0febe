// What the mesh resolver does with one query, decided from the names it knows: the devices
// under ".mesh", the pushed records, and the domains whose queries go to pushed upstream
// servers. Everything else is refused, so the resolver never answers for the rest of the
// internet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "config_agent/dispatch.hpp"
#include "dns_resolver/dns_message.hpp"
#include "dns_resolver/mesh_names.hpp"

namespace tarnwick_core::dns_resolver {

// True when `name` is `domain` or ends with "." followed by `domain`; bytes compared exactly.
bool domain_matches(std::string_view name, std::string_view domain);

struct Decision {
  enum class Kind { answer, no_data, nxdomain, refused, forward };
  Kind kind = Kind::refused;
  boost::asio::ip::address_v4 address;               // for answer
  std::vector<boost::asio::ip::address_v4> servers;  // for forward, in order
};

// `key` is the query name with ASCII letters lowered and no trailing dot. A name under
// ".mesh" is looked up without that suffix; then the records; then the nameserver entry with
// the longest matching domain (of equal lengths the later one), whose servers get the query.
Decision decide(std::string_view key, std::uint16_t qtype, const MeshNames& names,
                const DnsState& dns);

// The lookup key of a parsed query name: ASCII A to Z lowered, all trailing "." removed.
void lookup_key(std::string_view name, std::string& key);

// The reply for a decision other than forward; the rcode of each kind is fixed.
BuiltReply reply_for(const Query& query, const Decision& decision, ReplyBuffer& out);

}  // namespace tarnwick_core::dns_resolver
