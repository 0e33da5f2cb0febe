#include "reverse_proxy/connection_table.hpp"

#include <algorithm>
#include <utility>

#include "platform/open_files.hpp"

namespace tarnwick_core::reverse_proxy {

namespace ip = boost::asio::ip;

ConnectionCaps connection_caps(std::size_t per_listener, std::size_t per_source) {
  constexpr std::size_t kFewest = 64;
  constexpr std::size_t kMost = 4096;
  ConnectionCaps caps{per_listener, per_source};
  if (caps.per_listener == 0) {
    caps.per_listener = std::clamp(platform::open_file_limit() / 8, kFewest, kMost);
  }
  if (caps.per_source == 0) caps.per_source = std::max<std::size_t>(caps.per_listener / 2, 1);
  return caps;
}

ConnectionTable::Ticket& ConnectionTable::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void ConnectionTable::TaskSlot::attach(runtime::Task task) {
  if (!entry_) return;
  bool evicted = false;
  {
    std::lock_guard lock(table_->mutex_);
    evicted = entry_->evicted;
    // A connection that has already ended has left the table: nothing to keep.
    if (!evicted && table_->entries_.contains(entry_.get())) entry_->task = task;
  }
  if (evicted) task.abort();
}

void ConnectionTable::Ticket::set_busy(bool busy) {
  if (!entry_) return;
  entry_->busy.store(busy, std::memory_order_relaxed);
  if (!busy) touch();
}

void ConnectionTable::Ticket::touch() {
  if (!entry_) return;
  entry_->last_activity.store(table_->activity_.fetch_add(1, std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
}

bool ConnectionTable::Ticket::evicted() const {
  if (!entry_) return false;
  std::lock_guard lock(table_->mutex_);
  return entry_->evicted;
}

void ConnectionTable::Ticket::release() {
  if (!entry_) return;
  {
    std::lock_guard lock(table_->mutex_);
    if (!entry_->evicted) table_->forget(entry_);
    entry_->task = {};
  }
  entry_.reset();
  table_.reset();
}

void ConnectionTable::forget(const std::shared_ptr<Entry>& entry) {
  entries_.erase(entry.get());
  if (auto it = per_source_.find(entry->source); it != per_source_.end() && --it->second == 0) {
    per_source_.erase(it);
  }
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::pick_victim(
    const ip::address* only) const {
  std::shared_ptr<Entry> victim;
  std::size_t victim_count = 0;
  std::uint64_t victim_last = 0;
  for (const auto& [key, entry] : entries_) {
    if (entry->busy.load(std::memory_order_relaxed)) continue;
    if (only != nullptr && entry->source != *only) continue;
    const std::size_t count = per_source_.at(entry->source);
    const std::uint64_t last = entry->last_activity.load(std::memory_order_relaxed);
    if (!victim || count > victim_count || (count == victim_count && last < victim_last)) {
      victim = entry;
      victim_count = count;
      victim_last = last;
    }
  }
  return victim;
}

std::optional<ConnectionTable::Ticket> ConnectionTable::admit(const ip::address& source,
                                                              runtime::Task* evicted) {
  runtime::Task evicted_task;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Entry> victim;
    const auto held = per_source_.find(source);
    if (held != per_source_.end() && held->second >= caps_.per_source) {
      victim = pick_victim(&source);
      if (!victim) return std::nullopt;
    } else if (entries_.size() >= caps_.per_listener) {
      victim = pick_victim(nullptr);
      if (!victim) return std::nullopt;
    }
    if (victim) {
      victim->evicted = true;
      evicted_task = std::move(victim->task);
      forget(victim);
      evictions_.fetch_add(1, std::memory_order_relaxed);
    }
    entry = std::make_shared<Entry>();
    entry->source = source;
    entry->last_activity.store(activity_.fetch_add(1, std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    entries_.emplace(entry.get(), entry);
    ++per_source_[source];
  }
  // Outside the lock: an abort reaches into the runtime.
  if (evicted_task) evicted_task.abort();
  if (evicted != nullptr) *evicted = std::move(evicted_task);
  return Ticket(shared_from_this(), std::move(entry));
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tarnwick_core::reverse_proxy
