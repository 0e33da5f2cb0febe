// The plain route changes of one peer-list application, handed to the host as one batch: one
// `ip -force -batch -` with a line per route on its standard input instead of one program
// start per route, so ten thousand routes cost one process, not ten thousand.
//
// Each route is still logged on its own with the lines add_os_route and remove_os_route
// write, a failure with the error the tool gave for that route's line. `-force` makes the
// tool go on after a failed line, so one refused route does not stop the others, as it
// would not one route at a time.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "underlay/host_network.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::os_routes {

class RouteBatch {
 public:
  // Plain networks only (prefix length other than 0): the exit node's default route has steps
  // of its own and goes through add_os_route and remove_os_route.
  void add(const IpNetwork& network) { changes_.push_back({true, network}); }
  void remove(const IpNetwork& network) { changes_.push_back({false, network}); }
  bool empty() const { return changes_.empty(); }
  std::size_t size() const { return changes_.size(); }

  // Runs the queued changes in order and logs each; the batch is empty afterwards. Never
  // fails towards the caller. With the index of the tunnel's device (0: not known), nothing
  // runs once that name is not the device's any more: each route is logged as failed.
  boost::asio::awaitable<void> run(underlay::HostNetwork& host, std::string tunnel_interface,
                                   unsigned device_index = 0);

 private:
  struct Change {
    bool add = true;
    IpNetwork network;
  };
  std::vector<Change> changes_;
};

// The error text of each failed line of an `ip -force -batch` run, by line number (from 1),
// read from its standard error: the tool writes a line's messages and then "Command failed
// -:N". Messages of one line are joined with a newline; a failed line without any message
// gets an empty text.
std::map<std::size_t, std::string> batch_line_errors(std::string_view standard_error);

}  // namespace tarnwick_core::os_routes
