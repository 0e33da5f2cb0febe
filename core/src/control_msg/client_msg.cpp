/*
 * Turns a control message into JSON by visiting its variant and walking the field table declared
 * for that type, and keeps the process-wide version text that hello_message copies into a Hello,
 * with the fallback standing in until one is stored.
 */
#include "control_msg/client_msg.hpp"

#include <atomic>
#include <mutex>

#include "json/record_writer.hpp"

namespace tarnwick_core {
namespace {

constexpr std::string_view kFallbackVersion = "0.17.1";

struct VersionSlot {
  std::once_flag once;
  std::string value;
  // Set after `value` is written; readers that see it may read `value` without a lock.
  std::atomic<bool> stored{false};
};

VersionSlot& version_slot() {
  static VersionSlot slot;
  return slot;
}

}  // namespace

std::string serialize_client_msg(const ClientMsg& msg) {
  return std::visit(
      [](const auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        json::Writer w;
        w.begin_object().key("type").value(V::kTag);
        json::write_fields(w, variant, json::record_fields<V>);
        w.end_object();
        return std::move(w).text();
      },
      msg);
}

client::Hello hello_message() {
  return client::Hello{std::string(current_client_version()),
                       {"replies_only_inbound", "ipv6_overlay"}};
}

void store_client_version(std::string_view version) {
  VersionSlot& slot = version_slot();
  std::call_once(slot.once, [&] {
    slot.value.assign(version);
    // Set last, and paired with the acquire load in current_client_version. The view handed out
    // there stays valid because call_once never assigns the text again once a store has succeeded.
    slot.stored.store(true, std::memory_order_release);
  });
}

std::string_view current_client_version() {
  const VersionSlot& slot = version_slot();
  if (slot.stored.load(std::memory_order_acquire)) return slot.value;
  return kFallbackVersion;
}

}  // namespace tarnwick_core
