#include "netns_bench.hpp"

#include <unistd.h>
#include <chrono>

#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "support/netns_lab.hpp"

namespace tarnwick_bench {

using namespace std::chrono_literals;
using tarnwick_test::capture;
using tarnwick_test::sh;

Lab::~Lab() {
  (void)sh(fmt::format("ip netns del {} 2>/dev/null", a));
  (void)sh(fmt::format("ip netns del {} 2>/dev/null", b));
  (void)sh(fmt::format("rm -rf {}", dir));
}

bool make_lab(Lab& lab, const std::string& tag, const std::string& subnet) {
  lab.a = fmt::format("tw{}{}a", tag, ::getpid());
  lab.b = fmt::format("tw{}{}b", tag, ::getpid());
  lab.dir = capture("mktemp -d");
  lab.dir = lab.dir.substr(0, lab.dir.find('\n'));
  for (const auto& ns : {lab.a, lab.b}) {
    if (sh(fmt::format("ip netns add {} && ip -n {} link set lo up", ns, ns)) != 0) return false;
  }
  return sh(fmt::format("ip -n {0} link add va type veth peer name vb netns {1} && "
                        "ip -n {0} addr add {2}.1/24 dev va && ip -n {0} link set va up && "
                        "ip -n {1} addr add {2}.2/24 dev vb && ip -n {1} link set vb up",
                        lab.a, lab.b, subnet)) == 0;
}

double iperf(const Lab& lab, const std::string& server_ip, int streams, int seconds) {
  tarnwick_test::Child server({"ip", "netns", "exec", lab.b, "iperf3", "-s", "-1", "-B", server_ip},
                              lab.dir + "/iperf-server.log");
  for (int i = 0; i < 100; ++i) {
    if (sh(fmt::format("ip netns exec {} ss -Hltn sport = :5201 | grep -q 5201", lab.b)) == 0)
      break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string out = capture(fmt::format("ip netns exec {} iperf3 -J -c {} -P {} -t {} 2>&1",
                                              lab.a, server_ip, streams, seconds));
  try {
    const auto doc = boost::json::parse(out);
    return doc.at("end").at("sum_received").at("bits_per_second").to_number<double>() / 1e9;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace tarnwick_bench
