// A small program for the crash tests of saved configurations. "save FOLDER FIRST" saves
// configuration FIRST, FIRST+1, ... until it is killed, and prints "saved n" once save n has
// finished; save n carries n in its server address, key and token, so a load that mixes two
// saves shows it. "load FOLDER" prints the server address, key and token a load finds ("none"
// when not enrolled), from a process whose secret cache is empty.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "config/tunnel_config.hpp"
#include "util/base64.hpp"

namespace {

using namespace tarnwick_core;

std::string key_of(unsigned long n) {
  std::array<std::uint8_t, 32> raw{};
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>((n >> (8 * i)) & 0xff);
  return base64_encode(raw);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "save") {
    for (unsigned long n = std::stoul(argv[3]);; ++n) {
      TunnelConfig c;
      c.server_url = fmt::format("https://s{}.test", n);
      c.private_key_b64 = key_of(n);
      c.device_token = fmt::format("{}", n);
      c.tunnel_address = "100.64.0.9";
      if (auto r = save_config(argv[2], c); !r) {
        std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
        return 1;
      }
      std::printf("saved %lu\n", n);
      std::fflush(stdout);
    }
  }
  if (argc == 3 && std::string(argv[1]) == "load") {
    auto loaded = load_config(argv[2]);
    if (!loaded) {
      std::printf("error: %s\n", loaded.error().c_str());
      return 1;
    }
    if (!loaded->has_value()) {
      std::printf("none\n");
      return 0;
    }
    const TunnelConfig& c = **loaded;
    std::printf("%s %s %s\n", c.server_url.c_str(), c.private_key_b64.c_str(),
                c.device_token.value_or("-").c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: save-loop-helper save FOLDER FIRST | load FOLDER\n");
  return 2;
}
