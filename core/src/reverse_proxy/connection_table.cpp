#include "reverse_proxy/connection_table.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/open_files.hpp"
#include "resolver/resolver.hpp"
#include "reverse_proxy/pipe_pool.hpp"

namespace tarnwick_core::reverse_proxy {

namespace ip = boost::asio::ip;

ConnectionCaps descriptor_budget(std::size_t open_files) {
  constexpr std::size_t kKeptFewest = 96;
  constexpr std::size_t kKeptMost = 1024;
  constexpr std::size_t kFewest = 16;
  constexpr std::size_t kMost = 32768;
  const std::size_t kept = 2 * relay_pipe_count(open_files) +
                           std::clamp(open_files / 8, kKeptFewest, kKeptMost) +
                           resolver::lookup_descriptor_share(open_files);
  const std::size_t left = open_files > kept ? open_files - kept : 0;
  const std::size_t descriptors = std::clamp(left, kFewest, kMost);
  return {descriptors, descriptors / 2};
}

const std::shared_ptr<ConnectionTable>& process_connections() {
  static const std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>();
  return table;
}

ConnectionCaps ConnectionTable::caps() const {
  return fixed_ ? *fixed_ : descriptor_budget(platform::open_file_limit());
}

ConnectionTable::Ticket& ConnectionTable::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void ConnectionTable::TaskSlot::attach(runtime::Task task, std::function<void()> on_evicted) {
  if (!entry_) return;
  bool evicted = false;
  {
    std::lock_guard lock(table_->mutex_);
    evicted = entry_->evicted;
    // A connection that has already ended has left the table: nothing to keep.
    if (!evicted && table_->entries_.contains(entry_.get())) {
      entry_->task = task;
      entry_->on_evicted = std::move(on_evicted);
    }
  }
  if (!evicted) return;
  task.abort();
  if (on_evicted) on_evicted();
}

bool ConnectionTable::Ticket::set_use(Use use, bool vouched) {
  if (!entry_) return true;
  std::lock_guard lock(table_->mutex_);
  if (entry_->evicted) return false;
  entry_->use = use;
  entry_->last_activity.store(table_->next_activity(), std::memory_order_relaxed);
  if (vouched && entry_->shared) {
    entry_->shared = false;
    table_->per_source_.at(entry_->source).shared -= entry_->cost;
  }
  return true;
}

void ConnectionTable::Ticket::touch() {
  if (!entry_) return;
  entry_->last_activity.store(table_->next_activity(), std::memory_order_relaxed);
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
    entry_->on_evicted = {};
  }
  entry_.reset();
  table_.reset();
}

void ConnectionTable::forget(const std::shared_ptr<Entry>& entry) {
  if (entries_.erase(entry.get()) == 0) return;
  used_ -= entry->cost;
  const auto it = per_source_.find(entry->source);
  it->second.all -= entry->cost;
  if (entry->shared) it->second.shared -= entry->cost;
  if (it->second.all == 0) per_source_.erase(it);
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::pick_victim(
    const ip::address* only) const {
  std::shared_ptr<Entry> victim;
  std::size_t victim_held = 0;
  std::uint64_t victim_last = 0;
  for (const auto& [key, entry] : entries_) {
    if (entry->use == Use::answer) continue;
    if (only != nullptr && (entry->source != *only || !entry->shared)) continue;
    const std::size_t held = per_source_.at(entry->source).all;
    const std::uint64_t last = entry->last_activity.load(std::memory_order_relaxed);
    if (!victim || held > victim_held || (held == victim_held && last < victim_last)) {
      victim = entry;
      victim_held = held;
      victim_last = last;
    }
  }
  return victim;
}

std::optional<ConnectionTable::Ticket> ConnectionTable::admit(const ip::address& source,
                                                              std::size_t cost,
                                                              runtime::Task* evicted) {
  const ConnectionCaps limits = caps();
  // Pushed out here, dealt with outside the lock: an abort reaches into the runtime, and what
  // else an eviction does may take locks of its own.
  std::vector<std::pair<runtime::Task, std::function<void()>>> pushed_out;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    const auto shared_of_source = [&] {
      const auto held = per_source_.find(source);
      return held == per_source_.end() ? std::size_t{0} : held->second.shared;
    };
    const auto push_out = [&](const ip::address* only) {
      const std::shared_ptr<Entry> victim = pick_victim(only);
      if (!victim) return false;
      victim->evicted = true;
      pushed_out.emplace_back(std::move(victim->task), std::move(victim->on_evicted));
      forget(victim);
      evictions_.fetch_add(1, std::memory_order_relaxed);
      return true;
    };
    bool room = true;
    while (room && shared_of_source() + cost > limits.per_source) room = push_out(&source);
    while (room && used_ + cost > limits.descriptors) room = push_out(nullptr);
    if (room) {
      entry = std::make_shared<Entry>();
      entry->source = source;
      entry->cost = cost;
      entry->last_activity.store(next_activity(), std::memory_order_relaxed);
      entries_.emplace(entry.get(), entry);
      used_ += cost;
      Held& held = per_source_[source];
      held.all += cost;
      held.shared += cost;
    }
  }
  for (auto& [task, on_evicted] : pushed_out) {
    if (task) task.abort();
    if (on_evicted) on_evicted();
  }
  if (evicted != nullptr && !pushed_out.empty()) *evicted = std::move(pushed_out.back().first);
  if (!entry) return std::nullopt;
  return Ticket(shared_from_this(), std::move(entry));
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionTable::descriptors() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace tarnwick_core::reverse_proxy
