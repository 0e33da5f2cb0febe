#include "config_agent/server_push.hpp"

#include <cstdint>

namespace tarnwick_core {
namespace {

constexpr std::string_view kTagKey = "type";

// Reads the fields beside the tag straight into the variant's slot, so that a large peer list
// is never moved after reading.
template <class V>
bool read_variant(json::ReadContext& ctx, std::uint32_t root, std::size_t skip, ServerPush& out) {
  return json::read_fields(ctx, root, out.emplace<V>(), json::record_fields<V>, skip);
}

using VariantReader = bool (*)(json::ReadContext&, std::uint32_t, std::size_t, ServerPush&);

struct TagEntry {
  std::string_view tag;
  VariantReader read;
};

constexpr TagEntry kVariants[] = {
    {PeerList::kTag, &read_variant<PeerList>},
    {Revoked::kTag, &read_variant<Revoked>},
    {Signal::kTag, &read_variant<Signal>},
    {RelayInfo::kTag, &read_variant<RelayInfo>},
    {ServerInfo::kTag, &read_variant<ServerInfo>},
    {HostedServices::kTag, &read_variant<HostedServices>},
    {PostureQuery::kTag, &read_variant<PostureQuery>},
    {DnsConfig::kTag, &read_variant<DnsConfig>},
    {ResourceHealthChecks::kTag, &read_variant<ResourceHealthChecks>},
    {ResourceNames::kTag, &read_variant<ResourceNames>},
};

// Tags are compared byte for byte: "Peer_list" is a tag this client does not know.
VariantReader reader_for(std::string_view tag) {
  for (const TagEntry& entry : kVariants) {
    if (entry.tag == tag) return entry.read;
  }
  return &read_variant<Unknown>;
}

// The index of the tag's value. The parser has already made sure there is exactly one tag and
// that it is a string.
std::uint32_t tag_node(const json::Document& doc) {
  const json::Node& root = doc.node(doc.root());
  std::uint32_t child = doc.root() + 1;
  if (root.kind == json::Kind::kArray) return child;
  for (std::uint32_t m = 0; m < root.count; ++m) {
    if (doc.string(child) == kTagKey) break;
    child = doc.node(child + 1).end;
  }
  return child + 1;
}

}  // namespace

Result<ServerPush> read_server_push(std::string_view text) {
  Result<json::Document> doc = json::parse(text, json::ParseOptions{.envelope_tag = kTagKey});
  if (!doc) return std::move(doc).take_error();
  const bool array_form = doc->node(doc->root()).kind == json::Kind::kArray;
  VariantReader read = reader_for(doc->string(tag_node(*doc)));

  // Read in place into the result, which is returned by name.
  json::ReadContext ctx{*doc, {}};
  Result<ServerPush> out{ServerPush{}};
  if (!read(ctx, doc->root(), array_form ? 1 : 0, *out)) out = Error{std::move(ctx.error)};
  return out;
}

}  // namespace tarnwick_core
