// The process's one budget of descriptors for what strangers can open at the gateway: the
// connections of every listener (the HTTP listener, the TLS pass-through listener, each raw
// TCP relay) and the sessions of every UDP relay, within two caps: one for all of them and
// one for each source address. Anyone who reaches a listener can open connections and leave
// them idle; every connection costs descriptors, and a process out of descriptors serves
// nobody, the tunnel included. Each entry counts what it holds at the moment (a visitor
// waiting on a name holds its own socket, one racing a resource's addresses its attempts too),
// so that the room left is the descriptors really free. A full table makes room: what goes
// first is the oldest idle connection of the source that holds the most; then the one that
// has waited longest on a resource (a dead name or a dead address), which is answered as at
// its limit rather than left; never one whose answer is under way. A slow or idle client of
// one source, or a crowd at a dead name, thus never keeps out another source or a live name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <boost/asio/awaitable.hpp>

#include "runtime/stop_signal.hpp"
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
// A visitor's connection alone, as it is admitted.
inline constexpr std::size_t kVisitorDescriptors = 1;
inline constexpr std::size_t kSessionDescriptors = 1;

// A crowd arriving at once is accepted faster than its requests are read: a connection this
// young that has not asked anything yet is not pushed out to make room for a newcomer of its
// own source (its request is likely on its way), and while only such connections fill a
// source's share, the source may go past it within the table's caps. Older idle ones go as before.
// Nor is a wait on a resource this short cut: a live name is looked up and connected to well within
// it, a dead one is not.
inline constexpr std::chrono::milliseconds kFreshConnection{1000};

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
  // Fixed caps. `fresh`: how long a new connection that has not asked anything yet is spared
  // (see kFreshConnection).
  explicit ConnectionTable(ConnectionCaps caps, std::chrono::milliseconds fresh = {})
      : fixed_(caps), fresh_(fresh) {}
  // Caps that follow the process's open-file limit as it stands at each admission.
  ConnectionTable() = default;

  // What a connection does, as far as making room goes.
  enum class Use {
    idle,     // waiting for a request (or its head), or a relay: may be pushed out
    body,     // reading a request's body: may be pushed out like an idle one
    waiting,  // waiting on the resource's name or connect: may be cut short, after any idle
    answer,   // the request is being answered: never pushed out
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
    // The connection now holds `cost` descriptors. Growing takes room as an admission does,
    // never from this connection itself; false (and the cost unchanged) when none could be
    // made. A connection pushed out holds no place any more: true, nothing counted.
    bool set_cost(std::size_t cost);
    // Returns once the table has cut the connection's wait short (Use::waiting) to make room:
    // its visitor is to be answered as when the wait runs out, and the connection ended.
    // Throws operation_aborted when cancelled.
    boost::asio::awaitable<void> cut_short() const;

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
  // A connection waiting on a resource is not aborted but cut short (Ticket::cut_short), and
  // its task, which then answers and ends, goes to `evicted` all the same.
  // `soon`, when given, is set when there was no room only because fresh connections were
  // spared: room is likely within kFreshConnection.
  std::optional<Ticket> admit(const boost::asio::ip::address& source,
                              std::size_t cost = kConnectionDescriptors,
                              runtime::Task* evicted = nullptr, bool* soon = nullptr);

  std::size_t size() const;         // entries
  std::size_t descriptors() const;  // their cost together
  std::size_t evictions() const { return evictions_.load(); }
  ConnectionCaps caps() const;

 private:
  struct Entry {
    boost::asio::ip::address source;
    std::size_t cost = 0;
    std::atomic<std::uint64_t> last_activity{0};  // from `activity_`: larger is more recent
    std::chrono::steady_clock::time_point admitted;
    std::chrono::steady_clock::time_point waiting_since;  // under the table's mutex
    // Under the table's mutex:
    Use use = Use::idle;
    bool asked = false;  // has had a use set: no longer fresh
    bool shared = true;  // counted in its source's share
    bool evicted = false;
    runtime::Task task;
    std::function<void()> on_evicted;
    runtime::StopSignal cut_short;  // set when a wait of its is cut short
  };
  // What an admission or a growth pushed out, dealt with outside the lock.
  struct PushedOut {
    runtime::Task task;
    std::function<void()> on_evicted;
    std::shared_ptr<Entry> cut;  // a waiting entry: told, not aborted
  };
  struct Held {
    std::size_t all = 0;     // descriptors of the source's entries
    std::size_t shared = 0;  // of those counted in its share
  };

  // The entry to make room for `from` with: the oldest idle one of `only` (its shared ones)
  // when given, else of the source that holds the most; when none is idle, the one that has
  // waited longest on a resource. Never `spare`. Called with the mutex held. `spared_fresh`:
  // set when a fresh connection (or a short wait) was passed over.
  std::shared_ptr<Entry> pick_victim(const boost::asio::ip::address& from,
                                     const boost::asio::ip::address* only, const Entry* spare,
                                     bool& spared_fresh) const;
  // Pushes out entries until `extra` more descriptors of `source` fit, sparing `spare`;
  // false when nothing more could go. Called with the mutex held.
  // `shared`: the descriptors count in the source's share.
  // `spared_fresh`, when given, tells whether a fresh connection was passed over.
  bool make_room(const boost::asio::ip::address& source, std::size_t extra, const Entry* spare,
                 bool shared, const ConnectionCaps& limits, std::vector<PushedOut>& pushed_out,
                 bool* spared_fresh = nullptr);
  static void deal_with(std::vector<PushedOut>& pushed_out);
  void forget(const std::shared_ptr<Entry>& entry);  // with the mutex held
  std::uint64_t next_activity() { return activity_.fetch_add(1, std::memory_order_relaxed) + 1; }

  const std::optional<ConnectionCaps> fixed_;
  const std::chrono::milliseconds fresh_ = kFreshConnection;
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
