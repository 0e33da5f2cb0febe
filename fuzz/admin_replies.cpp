// Server answers to the admin commands: the first byte picks a command that reads a record or
// a list from its reply, the rest is the reply's body. Each must be read or refused with a
// clear error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "admin_commands/declaration.hpp"
#include "admin_commands/executor.hpp"

namespace {

const std::vector<const tarnwick_app::admin::CommandDecl*>& readers() {
  static const std::vector<const tarnwick_app::admin::CommandDecl*> all = [] {
    std::vector<const tarnwick_app::admin::CommandDecl*> out;
    for (const auto* family : tarnwick_app::admin::declaration_families()) {
      for (const auto& decl : *family) {
        if (decl.result) out.push_back(&decl);
      }
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& all = readers();
  const auto* decl = all[data[0] % all.size()];
  const int status = (data[1] & 1) ? 200 : 503;
  tarnwick_app::admin::AdminReply reply{
      .status = status,
      .content_type = "application/json",
      .body = std::string(reinterpret_cast<const char*>(data + 2), size - 2),
      .url = "http://127.0.0.1/admin"};
  const tarnwick_app::CommandResult r = tarnwick_app::admin::map_reply(*decl, reply);
  if (r && r->empty()) __builtin_trap();
  return 0;
}
