// Reading a whole peer list: our strict reader (parse to a tape, then typed records) against a
// plain boost::json::parse of the same text. A peer list arrives as one frame and is applied
// while the control session waits, so this sits on the main road.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config_agent/server_push.hpp"
#include "json/writer.hpp"

namespace {

using tarnwick_core::json::Writer;

void port_rule(Writer& w, const char* protocol, int start, int end) {
  w.begin_object().key("protocol").value(protocol);
  if (start >= 0) {
    w.key("port_start").value(start).key("port_end").value(end);
  } else {
    w.key("port_start").null().key("port_end").null();
  }
  w.end_object();
}

// A peer as a server of a mid-sized company would send it: keys, addresses, endpoints, a few
// port rules, and for some peers advertised routes, Resources and grants.
void peer(Writer& w, int i) {
  char key[64];
  std::snprintf(key, sizeof key, "%08dQk3v9Xn1Jc2Pz8Lr5Tt0Yw7Ue4Ia6Ob2Mq3Ns=", i);
  char ip[32], ip6[48], lan[40], pub[40], name[40];
  std::snprintf(ip, sizeof ip, "100.64.%d.%d", (i >> 8) & 255, i & 255);
  std::snprintf(ip6, sizeof ip6, "fd7a:115c:a1e0::%x:%x", (i >> 16) & 0xffff, i & 0xffff);
  std::snprintf(lan, sizeof lan, "192.168.%d.%d:51820", (i >> 8) & 255, i & 255);
  std::snprintf(pub, sizeof pub, "203.0.%d.%d:%d", (i >> 8) & 255, i & 255, 40000 + i % 20000);
  std::snprintf(name, sizeof name, "laptop-%d.eng", i);

  w.begin_object();
  w.key("public_key_b64").value(key);
  w.key("device_name").value(name);
  w.key("tunnel_ip").value(ip);
  w.key("tunnel_ip_v6").value(ip6);
  w.key("lan_endpoint").value(lan);
  if (i % 3 == 0) {
    w.key("public_endpoint").null();
  } else {
    w.key("public_endpoint").value(pub);
  }
  w.key("port_rules").begin_array();
  port_rule(w, "tcp", 22, 22);
  port_rule(w, "tcp", 8000, 8999);
  port_rule(w, "icmp", -1, -1);
  w.end_array();
  w.key("advertised_routes").begin_array();
  if (i % 10 == 0) {
    char cidr[32];
    std::snprintf(cidr, sizeof cidr, "10.%d.0.0/16", i % 250);
    w.begin_object().key("cidr").value(cidr).key("is_exit_node").value(false).end_object();
    if (i % 100 == 0)
      w.begin_object().key("cidr").value("0.0.0.0/0").key("is_exit_node").value(true).end_object();
  }
  w.end_array();
  w.key("resource_routes").begin_array();
  if (i % 10 == 0) {
    for (int r = 0; r < 3; ++r) {
      char cidr[32], rname[32];
      std::snprintf(cidr, sizeof cidr, "10.%d.%d.0/24", i % 250, r);
      std::snprintf(rname, sizeof rname, "postgres-%d-%d", i, r);
      w.begin_object().key("resource_id").value(static_cast<std::int64_t>(i * 10 + r));
      w.key("resource_name").value(rname).key("cidr").value(cidr);
      w.key("port_rules").begin_array();
      port_rule(w, "tcp", 5432, 5432);
      w.end_array().end_object();
    }
  }
  w.end_array();
  if (i % 4 == 0) {
    w.key("resource_grants").null();
  } else {
    w.key("resource_grants").begin_array();
    for (int g = 0; g < 2; ++g) {
      char cidr[32];
      std::snprintf(cidr, sizeof cidr, "10.%d.%d.0/24", (i + g) % 250, g);
      w.begin_object().key("resource_id").value(static_cast<std::int64_t>(1000 + g));
      w.key("cidr").value(cidr).key("port_rules").begin_array();
      port_rule(w, "tcp", 443, 443);
      port_rule(w, "udp", 53, 53);
      w.end_array().end_object();
    }
    w.end_array();
  }
  w.key("inbound_replies_only").value(i % 7 == 0);
  w.key("os").value(i % 2 ? "macos" : "linux");
  w.end_object();
}

std::string peer_list_text(int peers) {
  Writer w;
  w.begin_object().key("type").value("peer_list");
  w.key("peers").begin_array();
  for (int i = 0; i < peers; ++i) peer(w, i);
  w.end_array();
  w.key("login_expires_at").value(static_cast<std::int64_t>(1767225600));
  w.end_object();
  return std::move(w).text();
}

template <class F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs both readers alternately so that both see the same machine state; the medians are
// compared. The parsed values are released inside the timed region for both.
double compare(int peers, int rounds) {
  const std::string text = peer_list_text(peers);
  std::vector<double> strict, plain;
  for (int r = 0; r < rounds; ++r) {
    strict.push_back(seconds([&] {
      auto push = tarnwick_core::read_server_push(text);
      if (!push || std::get<tarnwick_core::PeerList>(*push).peers.size() !=
                       static_cast<std::size_t>(peers)) {
        std::fprintf(stderr, "strict reader failed: %s\n",
                     push ? "wrong count" : push.error().c_str());
        std::exit(1);
      }
    }));
    plain.push_back(seconds([&] {
      boost::json::value v = boost::json::parse(text);
      if (!v.is_object()) std::exit(1);
    }));
  }
  double s = median(strict), p = median(plain);
  std::printf(
      "%6d peers  %8.2f MB  strict %8.3f ms  plain %8.3f ms  %6.1f MB/s vs %6.1f MB/s  ratio "
      "%.2f\n",
      peers, text.size() / 1e6, s * 1e3, p * 1e3, text.size() / s / 1e6, text.size() / p / 1e6,
      s / p);
  return s / p;
}

}  // namespace

int main() {
  std::printf("peer_list push: read_server_push (strict) vs boost::json::parse (plain), median\n");
  compare(1000, 101);
  double ratio = compare(10000, 31);
  std::printf("ratio strict/plain 10000 peers: %.2f\n", ratio);
  return 0;
}
