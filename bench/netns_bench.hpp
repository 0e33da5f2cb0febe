// What the namespace benchmarks share: two namespaces and a scratch folder removed when the
// benchmark ends, and iperf3 TCP throughput between the namespaces.
#pragma once

#include <string>

namespace tarnwick_bench {

struct Lab {
  std::string a, b, dir;
  ~Lab();
};

// Two fresh namespaces named after `tag` and this process, joined by a veth pair with
// `subnet`.1/24 in a and `subnet`.2/24 in b, and a scratch folder. False on failure.
bool make_lab(Lab& lab, const std::string& tag, const std::string& subnet);

// Gbit/s that lab.b's iperf3 server received from lab.a, or 0.
double iperf(const Lab& lab, const std::string& server_ip, int streams, int seconds);

}  // namespace tarnwick_bench
