/*
 * Settles what a query gets and turns that verdict into reply bytes, with no sockets, locks or
 * kept state. A name has to go through lookup_key before decide, because the comparisons there are
 * byte-exact. decide tries the mesh suffix, then the records, then the nameserver domains, and the
 * first stage that matches settles the result. A forward verdict carries servers for the caller to
 * ask and is not meant for reply_for.
 */
#include "dns_resolver/decision.hpp"

namespace tarnwick_core::dns_resolver {

namespace {

constexpr std::string_view kMeshSuffix = ".mesh";

}  // namespace

bool domain_matches(std::string_view name, std::string_view domain) {
  if (name == domain) return true;
  // The size test comes first so that the index cannot wrap. For "a.corp" and "corp" it is 6 - 4 -
  // 1 = 1, the dot; for "xcorp" it is 0, an 'x', so there is no match.
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

void lookup_key(std::string_view name, std::string& key) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  key.assign(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

Decision decide(std::string_view key, std::uint16_t qtype, const MeshNames& names,
                const DnsState& dns) {
  const bool wants_address = qtype == kTypeA;
  Decision decision;
  // The suffix includes its dot, so the bare name "mesh" goes on to the records.
  if (key.ends_with(kMeshSuffix)) {
    const auto found = names.find(key.substr(0, key.size() - kMeshSuffix.size()));
    if (found == names.end()) {
      decision.kind = Decision::Kind::nxdomain;
    } else if (wants_address) {
      decision.kind = Decision::Kind::answer;
      decision.address = found->second;
    } else {
      // The name exists, just not with this type; nxdomain would deny it for every type.
      decision.kind = Decision::Kind::no_data;
    }
    return decision;
  }
  if (const auto found = dns.records.find(key); found != dns.records.end()) {
    // The address is filled in for no_data too, but reply_for does not pass it on.
    decision.kind = wants_address ? Decision::Kind::answer : Decision::Kind::no_data;
    decision.address = found->second;
    return decision;
  }
  const DnsNameservers* chosen = nullptr;
  std::size_t chosen_length = 0;
  for (const DnsNameservers& entry : dns.nameservers) {
    for (const std::string& domain : entry.domains) {
      if (!domain_matches(key, domain)) continue;
      // Of equal lengths the later pair wins.
      if (chosen == nullptr || domain.size() >= chosen_length) {
        chosen = &entry;
        chosen_length = domain.size();
      }
    }
  }
  // A longest match without servers is refused; a shorter matching domain is not tried instead.
  if (chosen == nullptr || chosen->servers.empty()) return decision;  // refused
  decision.kind = Decision::Kind::forward;
  decision.servers = chosen->servers;
  return decision;
}

BuiltReply reply_for(const Query& query, const Decision& decision, ReplyBuffer& out) {
  switch (decision.kind) {
    case Decision::Kind::answer:
      return build_reply(query, Rcode::noerror, decision.address, out);
    case Decision::Kind::no_data:
      return build_reply(query, Rcode::noerror, std::nullopt, out);
    case Decision::Kind::nxdomain:
      return build_reply(query, Rcode::nxdomain, std::nullopt, out);
    case Decision::Kind::refused:
    case Decision::Kind::forward:
      break;
  }
  return build_reply(query, Rcode::refused, std::nullopt, out);
}

}  // namespace tarnwick_core::dns_resolver
