// The connections one gateway listener holds (the HTTP listener, the TLS pass-through
// listener, each raw TCP relay), within two caps: one for the listener and one for each
// source address. Anyone who reaches a listener can open connections and leave them idle;
// every connection costs descriptors, and a process out of descriptors serves nobody, the
// tunnel included. So a full listener makes room: the connection that goes is the oldest idle
// one of the source that holds the most, never one that is serving a request. A slow or idle
// client of one source thus never keeps out another source.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "runtime/task.hpp"

namespace tarnwick_core::reverse_proxy {

struct ConnectionCaps {
  std::size_t per_listener = 0;
  std::size_t per_source = 0;
};

// The caps of a listener: the given ones, or for a 0 one derived from the process's open-file
// limit: an eighth of it per listener (a relayed connection holds two descriptors, and the
// tunnel and the other listeners need theirs), at least 64 and at most 4096, and half of that
// per source.
ConnectionCaps connection_caps(std::size_t per_listener, std::size_t per_source);

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  struct Entry;

 public:
  explicit ConnectionTable(ConnectionCaps caps) : caps_(caps) {}

  // Where a connection's task goes once spawned: the ticket itself has moved into the task
  // by then.
  class TaskSlot {
   public:
    // The connection's task, which an eviction aborts (at once, when that came first).
    void attach(runtime::Task task);

   private:
    friend class ConnectionTable;
    TaskSlot(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Entry> entry)
        : table_(std::move(table)), entry_(std::move(entry)) {}
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<Entry> entry_;
  };

  // A connection's place in the table, given back when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    TaskSlot task_slot() const { return TaskSlot(table_, entry_); }
    // While busy (a request is being served) the connection is never evicted.
    void set_busy(bool busy);
    // The connection did something: it is now the most recent idle one of its source.
    void touch();
    bool evicted() const;

   private:
    friend class ConnectionTable;
    Ticket(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Entry> entry)
        : table_(std::move(table)), entry_(std::move(entry)) {}
    void release();

    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<Entry> entry_;
  };

  // A place for a new connection from `source`. When the source or the listener is at its
  // cap, one idle connection is evicted first: the source's own oldest when the source is at
  // its cap, else the oldest of the source with the most connections that has an idle one.
  // None (the new connection is to be closed) when there is no idle one to evict. The
  // evicted connection's task, aborted, goes to `evicted` when given.
  std::optional<Ticket> admit(const boost::asio::ip::address& source,
                              runtime::Task* evicted = nullptr);

  std::size_t size() const;
  std::size_t evictions() const { return evictions_.load(); }
  ConnectionCaps caps() const { return caps_; }

 private:
  struct Entry {
    boost::asio::ip::address source;
    std::atomic<std::uint64_t> last_activity{0};  // from `activity_`: larger is more recent
    std::atomic<bool> busy{false};
    bool evicted = false;  // under the table's mutex
    runtime::Task task;    // under the table's mutex
  };

  // The connection to make room with: the oldest idle one of `only` when given, else of the
  // source with the most connections that has an idle one. Called with the mutex held.
  std::shared_ptr<Entry> pick_victim(const boost::asio::ip::address* only) const;
  void forget(const std::shared_ptr<Entry>& entry);  // with the mutex held

  const ConnectionCaps caps_;
  mutable std::mutex mutex_;
  std::unordered_map<Entry*, std::shared_ptr<Entry>> entries_;  // under mutex_
  std::map<boost::asio::ip::address, std::size_t> per_source_;  // under mutex_
  std::atomic<std::uint64_t> activity_{0};
  std::atomic<std::size_t> evictions_{0};
};

}  // namespace tarnwick_core::reverse_proxy
