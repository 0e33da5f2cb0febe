// Forwarded queries of the mesh resolver. Every query in flight shares a few upstream sockets
// and one receive task per socket; a query is known upstream by an id of its own, drawn at
// random and unique on its socket, and a reply counts only from the server it was sent to,
// with that id and the query's question. Each server gets the query and kUpstreamWait to
// answer, in turn; a query that none answers is given up. At most kMaxForwards are in flight:
// a query beyond that is refused, and the caller drops it (a stub retries; a SERVFAIL would
// be final for it).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/task.hpp"

namespace tarnwick_core::dns_resolver {

inline constexpr std::size_t kMaxForwards = 1024;
inline constexpr std::size_t kUpstreamSockets = 4;
inline constexpr auto kUpstreamWait = std::chrono::seconds(2);

class Forwarder : public std::enable_shared_from_this<Forwarder> {
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Inputs {
    boost::asio::any_io_executor executor;
    std::uint16_t upstream_port = 53;
    std::size_t receive_buffer_size = 4096;
    // A reply for `client`, its id already the client's own.
    std::function<void(std::span<const std::uint8_t>, const boost::asio::ip::udp::endpoint&)>
        deliver;
    // No server answered `query` (the client's bytes as they came) in time.
    std::function<void(std::span<const std::uint8_t> query,
                       const std::vector<boost::asio::ip::address_v4>& servers,
                       const boost::asio::ip::udp::endpoint& client)>
        gave_up;
  };

  // Opens the upstream sockets and starts their receive tasks; the error text when a socket
  // cannot be opened.
  static std::shared_ptr<Forwarder> open(Inputs inputs, std::string& error);

  // The forwarding step of one query: sends `query` to the first of `servers` that takes
  // it, and on to the next when one stays silent; the answer that counts goes to `client`
  // through `deliver`, and silence from all of them ends in `gave_up`. `question_size` is the
  // length of its question section (name, type, class), which a reply must repeat. False
  // when kMaxForwards queries are in flight already: nothing was sent.
  bool forward_dns_query(std::span<const std::uint8_t> query, std::size_t question_size,
                         std::vector<boost::asio::ip::address_v4> servers,
                         const boost::asio::ip::udp::endpoint& client);

  // Stops the receive tasks and the waits; queries in flight get nothing more.
  void close();

  // The queries in flight.
  std::size_t in_flight() const;

  Forwarder(Key, Inputs inputs);  // through open() only
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

 private:
  struct Pending;
  struct Upstream;

  // Under mutex_: sends the slot's query to its next server that takes it and arms its wait;
  // false when no server is left.
  bool send_next(std::size_t slot);
  void release(std::size_t slot);
  std::uint16_t draw_id(std::size_t socket);
  void on_wait_over(std::size_t slot, std::uint64_t attempt);
  void on_datagram(std::size_t socket, std::span<std::uint8_t> datagram,
                   const boost::asio::ip::udp::endpoint& from);

  Inputs in_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<Upstream> upstream_;
  std::vector<Pending> pending_;
  std::vector<std::size_t> free_;
  std::size_t next_socket_ = 0;
  std::array<std::uint16_t, 64> ids_{};
  std::size_t ids_left_ = 0;
  std::vector<runtime::Task> receivers_;
};

}  // namespace tarnwick_core::dns_resolver
