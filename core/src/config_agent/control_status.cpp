/*
 * Keeps the channel's status in separate slots: atomics for numbers and flags, a mutex for each
 * text. Most setters store first and then call the observer on the calling thread, with no slot
 * lock held, so the observer can read the new values back. Nothing ties the slots together, so a
 * reader that calls two getters may see one slot from before a change and the other from after it.
 */
#include "config_agent/control_status.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace tarnwick_core {
namespace {

// Starts at 0, so before the first recorded error the getter answers as it does for a connected
// channel.
std::atomic<std::uint64_t> down_since{0};
std::atomic<std::int64_t> expires_at{kNoLoginExpiry};
std::atomic<bool> approval_pending{false};
std::atomic<bool> rejected_slot{false};

struct TextSlot {
  std::mutex mutex;
  std::optional<std::string> value;
};

// Created on first use, so the slots work from static initialisers of other files too.
TextSlot& last_error_slot() {
  static TextSlot slot;
  return slot;
}

TextSlot& server_version_slot() {
  static TextSlot slot;
  return slot;
}

std::function<void(ControlChange)>& observer_slot() {
  static std::function<void(ControlChange)> observer;
  return observer;
}
// The release store after the observer is written pairs with the acquire load in changed(): a
// thread that sees true also sees the complete function. This covers a single registration;
// assigning another observer later would race with threads calling the first.
std::atomic<bool> observed{false};

// Callers must have released the text slot's lock, because an observer that reads that text would
// lock the same mutex again.
void changed(ControlChange change) {
  if (observed.load(std::memory_order_acquire)) observer_slot()(change);
}

std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // 0 means connected, so a clock before 1970 still has to read as down.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 1;
}

}  // namespace

std::uint64_t control_down_since() {
  return down_since.load();
}

std::optional<std::string> control_last_error() {
  TextSlot& slot = last_error_slot();
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

std::optional<std::string> known_server_version() {
  TextSlot& slot = server_version_slot();
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

std::int64_t login_expires_at() {
  return expires_at.load();
}

bool control_rejected() {
  return rejected_slot.load();
}

void set_control_connected() {
  down_since.store(0);
  rejected_slot.store(false);
  {
    // The inner block ends the lock before the observer runs.
    TextSlot& slot = last_error_slot();
    std::lock_guard lock(slot.mutex);
    slot.value.reset();
  }
  changed(ControlChange::kConnection);
}

void set_control_error(const std::optional<std::string>& text) {
  std::uint64_t connected = 0;
  // Stores only when the slot holds 0. A failure at 1000 stores 1000; another at 1060 finds 1000
  // and leaves it, so the outage keeps its start.
  down_since.compare_exchange_strong(connected, unix_now());
  if (text) {
    TextSlot& slot = last_error_slot();
    std::lock_guard lock(slot.mutex);
    slot.value = *text;
  }
  changed(ControlChange::kConnection);
}

void set_control_rejected() {
  rejected_slot.store(true);
  changed(ControlChange::kConnection);
}

void clear_control_rejected() {
  rejected_slot.store(false);
  changed(ControlChange::kConnection);
}

// Does not call the observer, so applying a reported status causes no new report. A since of 0
// sets the slot to connected, and an empty last_error clears the text.
void restore_control_connection(std::uint64_t since, std::optional<std::string> last_error,
                                bool rejected) {
  down_since.store(since);
  rejected_slot.store(rejected);
  TextSlot& slot = last_error_slot();
  std::lock_guard lock(slot.mutex);
  slot.value = std::move(last_error);
}

void set_server_version(std::string version) {
  {
    TextSlot& slot = server_version_slot();
    std::lock_guard lock(slot.mutex);
    slot.value = std::move(version);
  }
  changed(ControlChange::kServerVersion);
}

void set_login_expires_at(std::int64_t unix_seconds) {
  expires_at.store(unix_seconds);
  changed(ControlChange::kLoginExpiry);
}

void observe_control_status(std::function<void(ControlChange)> observer) {
  observer_slot() = std::move(observer);
  observed.store(true, std::memory_order_release);
}

bool pending_approval() {
  return approval_pending.load();
}

// Has no ControlChange of its own, so the observer is not told.
void set_pending_approval(bool pending) {
  approval_pending.store(pending);
}

}  // namespace tarnwick_core
