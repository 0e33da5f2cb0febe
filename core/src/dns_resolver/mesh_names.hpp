// The names the mesh DNS resolver answers under ".mesh": every device of the last applied
// peer list whose tunnel address is IPv4, this device included, by its lowercased name.
// The peer-list application rebuilds the table and replaces it as a whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address_v4.hpp>

namespace tarnwick_core::dns_resolver {

// Hashes any view of a name, so the resolver looks a query up without copying it.
struct MeshNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

using MeshNames =
    std::unordered_map<std::string, boost::asio::ip::address_v4, MeshNameHash, std::equal_to<>>;

// The table's key for a device name: the full Unicode lowercase mapping of the name, nothing
// else changed (spaces and dots stay). A name that is not UTF-8 has only its ASCII letters
// lowered.
std::string mesh_name_key(std::string_view device_name);

}  // namespace tarnwick_core::dns_resolver
