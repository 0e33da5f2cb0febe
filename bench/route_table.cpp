// Route lookup speed: our longest-prefix table against a linear scan over the same 10,000
// IPv4 prefixes. Prints ns per lookup for both and, last, their ratio.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "dataplane/route_table.hpp"

namespace {

// Times two ways of finding the longest matching prefix over the same generated data. Each prefix
// goes both into a vector for the scan and into the table, and destinations are drawn before
// timing starts. Both timed loops add what they find to one printed sum, which keeps the lookups
// from being optimised away.
struct Prefix {
  std::uint32_t network;
  unsigned length;
  std::uint32_t value;
};

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For length 20,
// 0x0a0b0c0d becomes 0x0a0b0000.
std::uint32_t mask(std::uint32_t a, unsigned length) {
  return length == 0 ? 0 : a & (~std::uint32_t{0} << (32 - length));
}

// The callable must itself make the given number of calls; it is run once.
template <class F>
double ns_per_call(std::size_t calls, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  // Repeats act as weights: /32 is drawn 4 times in 10, /24 twice.
  const unsigned lengths[] = {8, 16, 20, 24, 24, 28, 32, 32, 32, 32};
  std::vector<Prefix> prefixes;
  tarnwick_core::dataplane::RouteTable<std::uint32_t> table;
  for (std::uint32_t i = 0; i < 10000; ++i) {
    const unsigned length = lengths[rng() % 10];
    const std::uint32_t network = mask(0x0a000000u | (rng() & 0x00ffffffu), length);
    prefixes.push_back({network, length, i});
    (void)table.insert(boost::asio::ip::address_v4(network), length, i);
  }
  // Destinations: half inside some prefix, half random.
  std::vector<boost::asio::ip::address_v4> destinations;
  for (int i = 0; i < 4096; ++i) {
    const std::uint32_t a = (i % 2 == 0)
                                ? (prefixes[rng() % prefixes.size()].network | (rng() & 0xff))
                                : static_cast<std::uint32_t>(rng());
    destinations.emplace_back(a);
  }

  const std::size_t table_calls = 4'000'000;
  std::uint64_t sink = 0;
  const double table_ns = ns_per_call(table_calls, [&] {
    for (std::size_t i = 0; i < table_calls; ++i) {
      const auto* v = table.lookup(destinations[i % destinations.size()]);
      sink += v != nullptr ? *v : 0;
    }
  });
  // Each scan visits all 10,000 prefixes, so 20,000 calls already make 200 million tests.
  const std::size_t scan_calls = 20'000;
  const double scan_ns = ns_per_call(scan_calls, [&] {
    for (std::size_t i = 0; i < scan_calls; ++i) {
      const std::uint32_t a = destinations[i % destinations.size()].to_uint();
      const Prefix* best = nullptr;
      for (const auto& p : prefixes) {
        // Stored networks have their host bits cleared, so masking the destination is enough to
        // compare. Among equal lengths the first one stays.
        if (mask(a, p.length) == p.network && (best == nullptr || p.length > best->length))
          best = &p;
      }
      sink += best != nullptr ? best->value : 0;
    }
  });
  std::printf("%-28s %12s\n", "lookup over 10000 prefixes", "ns/lookup");
  std::printf("%-28s %12.1f\n", "route table", table_ns);
  std::printf("%-28s %12.1f\n", "linear scan", scan_ns);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
  std::printf("ratio lookup scan/table: %.1f\n", scan_ns / table_ns);
  return 0;
}
