// The process's one budget of descriptors for what strangers can open at the gateway: the
// connections of every listener (the HTTP listener, the TLS pass-through listener, each raw
// TCP relay) and the sessions of every UDP relay, within two caps: one for all of them and
// one for each source address. Anyone who reaches a listener can open connections and leave
// them idle; every connection costs descriptors, and a process out of descriptors serves
// nobody, the tunnel included. So a full table makes room: what goes is the oldest idle
// connection of the source that holds the most, never one whose request is being answered. A
// slow or idle client of one source thus never keeps out another source.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "runtime/task.hpp"

namespace tarnwick_core::reverse_proxy {

// Both in descriptors.
struct ConnectionCaps {
  std::size_t descriptors = 0;  // everything in the table together
  // Of one source address, counting only the connections that have not shown the gateway's
  // secret: every legitimate HTTP request comes from the deployment gateway's few addresses.
  std::size_t per_source = 0;
};

// What an entry holds open: a relayed TCP connection its visitor's socket and the resource's
// (an HTTP connection has the second one while it relays a request), a UDP session its
// upstream socket.
inline constexpr std::size_t kConnectionDescriptors = 2;
inline constexpr std::size_t kSessionDescriptors = 1;

// The budget under an open-file limit of `open_files`: what is left after the relays' pipes,
// the name lookups' share (resolver::lookup_descriptor_share: a connection waiting on a
// lookup holds its sockets too) and a share kept for the rest of the process (the tunnel's
// device and sockets, the control connection, the event loops, logs, the listeners' own
// sockets): an eighth of the limit, at least 96 and at most 1024. At most 32,768 in all, and
// half of it per source.
ConnectionCaps descriptor_budget(std::size_t open_files);

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  struct Entry;

 public:
  // Fixed caps.
  explicit ConnectionTable(ConnectionCaps caps) : fixed_(caps) {}
  // Caps that follow the process's open-file limit as it stands at each admission.
  ConnectionTable() = default;

  // What a connection does, as far as making room goes.
  enum class Use {
    idle,    // waiting for a request (or its head), or a relay: may be pushed out
    body,    // reading a request's body: may be pushed out like an idle one
    answer,  // the request is being answered: never pushed out
  };

  // Where a connection's task goes once spawned: the ticket itself has moved into the task
  // by then.
  class TaskSlot {
   public:
    // The connection's task, which an eviction aborts (at once, when that came first), and
    // what else an eviction must do (called outside the table's lock).
    void attach(runtime::Task task, std::function<void()> on_evicted = {});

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
    // Under the table's lock, so that no admission can pick a connection in the middle of
    // becoming busy. False when the connection has been pushed out already: its task is
    // being ended and must not start on a request. `vouched`: the connection has shown the
    // gateway's secret, and from now on no longer counts in its source's share (it still
    // counts in all).
    bool set_use(Use use, bool vouched = false);
    // The connection did something: it is now the most recent of its source.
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

  // A place for a new connection from `source` that holds `cost` descriptors. While the
  // source's share or the whole table has no room, one connection that may be pushed out
  // goes first: the source's own oldest when its share is full, else the oldest of the
  // source that holds the most. None (the new connection is to be closed) when nothing can
  // make room. The last task pushed out, aborted, goes to `evicted` when given.
  std::optional<Ticket> admit(const boost::asio::ip::address& source,
                              std::size_t cost = kConnectionDescriptors,
                              runtime::Task* evicted = nullptr);

  std::size_t size() const;         // entries
  std::size_t descriptors() const;  // their cost together
  std::size_t evictions() const { return evictions_.load(); }
  ConnectionCaps caps() const;

 private:
  struct Entry {
    boost::asio::ip::address source;
    std::size_t cost = 0;
    std::atomic<std::uint64_t> last_activity{0};  // from `activity_`: larger is more recent
    // Under the table's mutex:
    Use use = Use::idle;
    bool shared = true;  // counted in its source's share
    bool evicted = false;
    runtime::Task task;
    std::function<void()> on_evicted;
  };
  struct Held {
    std::size_t all = 0;     // descriptors of the source's entries
    std::size_t shared = 0;  // of those counted in its share
  };

  // The entry to make room with: the oldest one that may be pushed out of `only` (its
  // shared ones) when given, else of the source that holds the most. Called with the mutex
  // held.
  std::shared_ptr<Entry> pick_victim(const boost::asio::ip::address* only) const;
  void forget(const std::shared_ptr<Entry>& entry);  // with the mutex held
  std::uint64_t next_activity() { return activity_.fetch_add(1, std::memory_order_relaxed) + 1; }

  const std::optional<ConnectionCaps> fixed_;
  mutable std::mutex mutex_;
  std::unordered_map<Entry*, std::shared_ptr<Entry>> entries_;  // under mutex_
  std::map<boost::asio::ip::address, Held> per_source_;         // under mutex_
  std::size_t used_ = 0;                                        // under mutex_
  std::atomic<std::uint64_t> activity_{0};
  std::atomic<std::size_t> evictions_{0};
};

// The process's table, with caps from its open-file limit.
const std::shared_ptr<ConnectionTable>& process_connections();

}  // namespace tarnwick_core::reverse_proxy
