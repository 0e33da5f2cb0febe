/*
 * Keeps count of the descriptors held by connections and pushes out entries when a new or growing
 * one does not fit. admit makes room, adds an Entry and returns a Ticket; the ticket reports what
 * the connection does, and its destruction gives the place back. The table, the ticket and any
 * TaskSlot share the Entry, whose `evicted` flag tells the ticket side that the table has dropped
 * it. Selection and bookkeeping happen under the table's mutex, while aborts, callbacks and
 * cut-short signals are carried out by deal_with after it is released.
 */
#include "reverse_proxy/connection_table.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/open_files.hpp"
#include "resolver/resolver.hpp"
#include "reverse_proxy/pipe_pool.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

ConnectionCaps descriptor_budget(std::size_t open_files) {
  constexpr std::size_t kKeptFewest = 96;
  constexpr std::size_t kKeptMost = 1024;
  constexpr std::size_t kFewest = 16;
  constexpr std::size_t kMost = 32768;
  // Each pipe has two ends, hence the factor 2. The general share is an eighth within bounds: a
  // limit of 512 gives 64, raised to 96; 4096 gives 512; 16384 gives 2048, lowered to 1024.
  const std::size_t kept = 2 * relay_pipe_count(open_files) +
                           std::clamp(open_files / 8, kKeptFewest, kKeptMost) +
                           resolver::lookup_descriptor_share(open_files);
  // The comparison keeps the unsigned subtraction from wrapping to a huge number. With nothing
  // left the clamp still grants 16 in all and 8 per source.
  const std::size_t left = open_files > kept ? open_files - kept : 0;
  const std::size_t descriptors = std::clamp(left, kFewest, kMost);
  return {descriptors, descriptors / 2};
}

// The table must be owned by a shared_ptr, since admit calls shared_from_this for each ticket.
const std::shared_ptr<ConnectionTable>& process_connections() {
  static const std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>();
  return table;
}

ConnectionCaps ConnectionTable::caps() const {
  return fixed_ ? *fixed_ : descriptor_budget(platform::open_file_limit());
}

ConnectionTable::Ticket& ConnectionTable::Ticket::operator=(Ticket&& other) noexcept {
  // The place held so far is given back before the other is taken over; simply overwriting the
  // pointers would leave the old entry counted in the table.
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
    // An eviction can come before the task is attached. Reading the flag under the mutex settles
    // the order: either the entry keeps the task for a later eviction, or the eviction has
    // happened and is carried out below. `on_evicted` is moved from only in the first case.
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
  // An empty ticket, default-made or moved from, has no entry to update and does not hold its
  // caller back.
  if (!entry_) return true;
  std::lock_guard lock(table_->mutex_);
  if (entry_->evicted) return false;
  entry_->use = use;
  // Stays set even when the use goes back to idle, so the sparing of new connections applies only
  // before the first set_use.
  entry_->asked = true;
  if (use == Use::waiting) entry_->waiting_since = std::chrono::steady_clock::now();
  entry_->last_activity.store(table_->next_activity(), std::memory_order_relaxed);
  // The flag makes the subtraction happen once, however many vouched calls follow. The source's
  // `all` is left as it is.
  if (vouched && entry_->shared) {
    entry_->shared = false;
    table_->per_source_.at(entry_->source).shared -= entry_->cost;
  }
  return true;
}

void ConnectionTable::Ticket::touch() {
  if (!entry_) return;
  // No lock is needed here: both the counter and the entry's stamp are atomic.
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
    // An evicted entry was already taken out of the counts by make_room.
    if (!entry_->evicted) table_->forget(entry_);
    // A TaskSlot may keep the entry alive after the ticket has gone, so the task and callback are
    // dropped here rather than with the entry.
    entry_->task = {};
    entry_->on_evicted = {};
  }
  entry_.reset();
  // Outside the lock's scope, because this may be the last owner of the table and so of the mutex.
  table_.reset();
}

void ConnectionTable::forget(const std::shared_ptr<Entry>& entry) {
  // An entry no longer in the table changes no counts, so its cost cannot be subtracted twice.
  if (entries_.erase(entry.get()) == 0) return;
  used_ -= entry->cost;
  const auto it = per_source_.find(entry->source);
  it->second.all -= entry->cost;
  if (entry->shared) it->second.shared -= entry->cost;
  if (it->second.all == 0) per_source_.erase(it);
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::pick_victim(const ip::address& from,
                                                                     const ip::address* only,
                                                                     const Entry* spare,
                                                                     bool& spared_fresh) const {
  // With a `fresh_` of zero no past moment is later than this, so nothing is spared for being new.
  const auto fresh_since = std::chrono::steady_clock::now() - fresh_;
  std::shared_ptr<Entry> victim;
  std::size_t victim_held = 0;
  std::uint64_t victim_last = 0;
  std::shared_ptr<Entry> longest_waiting;
  std::uint64_t waiting_since = 0;
  for (const auto& [key, entry] : entries_) {
    if (entry->use == Use::answer || entry.get() == spare) continue;
    // Only entries counted in the source's share qualify: removing a vouched one would not lower
    // the share.
    if (only != nullptr && (entry->source != *only || !entry->shared)) continue;
    const std::uint64_t last = entry->last_activity.load(std::memory_order_relaxed);
    if (entry->use == Use::waiting) {
      if (entry->waiting_since > fresh_since) {
        spared_fresh = true;
        continue;
      }
      // Despite its name this local holds an activity number, not a time: among the waiting
      // entries the one with the lowest number is kept.
      if (!longest_waiting || last < waiting_since) {
        longest_waiting = entry;
        waiting_since = last;
      }
      continue;
    }
    // A connection with a request in hand (`spare`, growing) may push out anything idle, a
    // newcomer anything but the fresh ones of its own crowd (its source's): a source that
    // keeps reconnecting cannot hold its places by being always fresh.
    if (spare == nullptr && entry->source == from && !entry->asked &&
        entry->admitted > fresh_since) {
      spared_fresh = true;
      continue;
    }
    const std::size_t held = per_source_.at(entry->source).all;
    // The source's total decides first and age only breaks ties. If A holds 6 descriptors and B
    // holds 2, an entry of A goes even when B's is older.
    if (!victim || held > victim_held || (held == victim_held && last < victim_last)) {
      victim = entry;
      victim_held = held;
      victim_last = last;
    }
  }
  return victim ? victim : longest_waiting;
}

bool ConnectionTable::make_room(const ip::address& source, std::size_t extra, const Entry* spare,
                                bool shared, const ConnectionCaps& limits,
                                std::vector<PushedOut>& pushed_out, bool* fresh_spared) {
  // Looked up again on each pass, because pushing out a source's last entry can erase its row.
  const auto shared_of_source = [&] {
    const auto held = per_source_.find(source);
    return held == per_source_.end() ? std::size_t{0} : held->second.shared;
  };
  bool spared_fresh = false;
  const auto push_out = [&](const ip::address* only) {
    const std::shared_ptr<Entry> victim = pick_victim(source, only, spare, spared_fresh);
    if (!victim) return false;
    // Set together with the removal from the table, under one lock, so that the ticket's methods
    // see the eviction and leave the counts alone.
    victim->evicted = true;
    if (victim->use == Use::waiting) {
      // Its task answers the visitor and ends: it is joined like an aborted one.
      pushed_out.push_back({victim->task, {}, victim});
    } else {
      // The waiting case copies the task and keeps the entry alive, as its signal is set later.
      // Here the task and callback are moved out, and the entry is needed no more.
      pushed_out.push_back({std::move(victim->task), std::move(victim->on_evicted), nullptr});
    }
    forget(victim);
    evictions_.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  // First the source's share, then the whole table. With a share of 4, a source holding 4 and
  // asking for 1 gives 5, which is too many; once a victim of cost 1 has gone, 3 + 1 fits.
  bool room = true;
  while (room && shared && shared_of_source() + extra > limits.per_source) room = push_out(&source);
  // Only fresh connections fill the source's share: the table's caps still hold.
  if (!room && spared_fresh) room = true;
  while (room && used_ + extra > limits.descriptors) room = push_out(nullptr);
  // A false result does not bring back entries already pushed out, so the caller must pass
  // `pushed_out` to deal_with either way.
  if (fresh_spared != nullptr) *fresh_spared = spared_fresh;
  return room;
}

void ConnectionTable::deal_with(std::vector<PushedOut>& pushed_out) {
  for (PushedOut& p : pushed_out) {
    if (p.cut) {
      p.cut->cut_short.set();
      continue;
    }
    if (p.task) p.task.abort();
    if (p.on_evicted) p.on_evicted();
  }
}

std::optional<ConnectionTable::Ticket> ConnectionTable::admit(const ip::address& source,
                                                              std::size_t cost,
                                                              runtime::Task* evicted, bool* soon) {
  // Read before the mutex is taken, so the query of the open-file limit does not hold up other
  // users of the table.
  const ConnectionCaps limits = caps();
  // Pushed out here, dealt with outside the lock: an abort reaches into the runtime, and what
  // else an eviction does may take locks of its own.
  std::vector<PushedOut> pushed_out;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    bool spared_fresh = false;
    const bool room = make_room(source, cost, nullptr, true, limits, pushed_out, &spared_fresh);
    if (soon != nullptr) *soon = !room && spared_fresh;
    if (room) {
      entry = std::make_shared<Entry>();
      entry->source = source;
      entry->cost = cost;
      entry->admitted = std::chrono::steady_clock::now();
      entry->last_activity.store(next_activity(), std::memory_order_relaxed);
      entries_.emplace(entry.get(), entry);
      used_ += cost;
      Held& held = per_source_[source];
      held.all += cost;
      held.shared += cost;
    }
  }
  deal_with(pushed_out);
  // deal_with leaves the task handles in place, so the last one can still be handed on here. A
  // caller giving `evicted` gets one task even when several entries were pushed out.
  if (evicted != nullptr && !pushed_out.empty()) *evicted = std::move(pushed_out.back().task);
  if (!entry) return std::nullopt;
  return Ticket(shared_from_this(), std::move(entry));
}

bool ConnectionTable::Ticket::set_cost(std::size_t cost) {
  if (!entry_) return true;
  const ConnectionCaps limits = table_->caps();
  std::vector<PushedOut> pushed_out;
  bool room = true;
  {
    std::lock_guard lock(table_->mutex_);
    Entry& entry = *entry_;
    if (entry.evicted) return true;
    // Only growth needs room, and only for the difference: going from 1 to 2 asks for 1. Shrinking
    // cannot fail.
    if (cost > entry.cost) {
      room = table_->make_room(entry.source, cost - entry.cost, &entry, entry.shared, limits,
                               pushed_out);
    }
    if (room) {
      Held& held = table_->per_source_.at(entry.source);
      // Subtracting first cannot go below zero, since the total includes this entry's present
      // cost.
      table_->used_ = table_->used_ - entry.cost + cost;
      held.all = held.all - entry.cost + cost;
      if (entry.shared) held.shared = held.shared - entry.cost + cost;
      entry.cost = cost;
    }
  }
  deal_with(pushed_out);
  return room;
}

asio::awaitable<void> ConnectionTable::Ticket::cut_short() const {
  if (entry_) {
    // The signal lives in the entry, so the ticket must stay in place and unreleased while this
    // wait runs.
    co_await entry_->cut_short.wait();
    co_return;
  }
  // Nothing can cut it short: wait until cancelled.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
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
