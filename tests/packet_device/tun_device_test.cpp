// The TUN device against the real kernel, inside a network namespace of the test's own: the
// namespace is entered by one thread only (unshare on that thread), and everything that
// must see it (the device, the ip and ping commands) is started from that thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "packet_device/packet_device.hpp"
#include "support/netns.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tarnwick_core::packet_device;

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

// The interface as `ip -j addr` reports it.
json::object interface_info(const std::string& name) {
  const auto text = run_output("/usr/sbin/ip -j addr show dev " + name);
  const auto parsed = json::parse(text);
  return parsed.as_array().at(0).as_object();
}

std::optional<std::int64_t> prefix_of(const json::object& info, const std::string& family,
                                      const std::string& local) {
  for (const auto& a : info.at("addr_info").as_array()) {
    const auto& entry = a.as_object();
    if (entry.at("family").as_string() == family && entry.at("local").as_string() == local) {
      return entry.at("prefixlen").to_number<std::int64_t>();
    }
  }
  return std::nullopt;
}

bool has_flag(const json::object& info, const char* flag) {
  for (const auto& f : info.at("flags").as_array()) {
    if (f.as_string() == flag) return true;
  }
  return false;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2 != 0) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Turns an ICMP echo request into the matching reply in place.
void make_echo_reply(std::vector<std::uint8_t>& packet) {
  const std::size_t header = (packet[0] & 0x0f) * 4;
  for (int i = 0; i < 4; ++i) std::swap(packet[12 + i], packet[16 + i]);
  packet[header] = 0;  // echo reply
  packet[header + 2] = packet[header + 3] = 0;
  const auto sum = checksum(packet.data() + header, packet.size() - header);
  packet[header + 2] = static_cast<std::uint8_t>(sum >> 8);
  packet[header + 3] = static_cast<std::uint8_t>(sum);
}

pid_t start_ping(const char* target) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/ping", "ping", "-n", "-q", "-c", "2", "-i", "0.2", "-W", "2", "-s", "200",
            target, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void device_in_fresh_namespace() {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
  asio::io_context ioc;
  PacketDeviceConfig config;
  config.address = asio::ip::make_address_v4("10.77.0.1");
  config.prefix_length = 24;
  config.mtu = 1400;
  auto created = create_packet_device(ioc.get_executor(), config);
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<PacketDevice> device = *created;
  auto name = device->name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "utun0") << "the first unit of a fresh namespace";

  const auto link = interface_info(*name);
  EXPECT_EQ(link.at("mtu").to_number<int>(), 1400);
  EXPECT_TRUE(has_flag(link, "UP"));
  EXPECT_EQ(prefix_of(link, "inet", "10.77.0.1"), 24);

  // IPv6 addresses come and go with their prefix length.
  const auto overlay = asio::ip::make_address_v6("fd00:77::1");
  const auto host = asio::ip::make_address_v6("fd00:78::5");
  EXPECT_FALSE(device->add_ipv6_address(host, 129));
  EXPECT_FALSE(prefix_of(interface_info(*name), "inet6", "fd00:78::5"));
  auto added = device->add_ipv6_address(overlay, 64);
  ASSERT_TRUE(added) << added.error();
  added = device->add_ipv6_address(host, 128);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(prefix_of(interface_info(*name), "inet6", "fd00:77::1"), 64);
  EXPECT_EQ(prefix_of(interface_info(*name), "inet6", "fd00:78::5"), 128);
  auto removed = device->remove_ipv6_address(overlay);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(prefix_of(interface_info(*name), "inet6", "fd00:77::1"));
  EXPECT_EQ(prefix_of(interface_info(*name), "inet6", "fd00:78::5"), 128);
  EXPECT_FALSE(device->remove_ipv6_address(overlay)) << "removing twice must fail";

  // A ping to another address of the device's subnet comes out of the device. The first
  // request is read into a short buffer and cut; the second is answered, so ping succeeds.
  const pid_t ping = start_ping("10.77.0.2");
  ASSERT_GT(ping, 0);
  std::optional<std::size_t> cut_length;
  std::vector<std::uint8_t> request;
  std::string failure;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 64> small{};
        for (;;) {
          auto first = co_await device->recv(small);
          if (!first) {
            failure = "first read: " + first.error();
            co_return;
          }
          if ((small[0] >> 4) == 4) {  // IPv6 chatter of the interface may come first
            cut_length = *first;
            break;
          }
        }
        std::vector<std::uint8_t> buffer(2048);
        for (;;) {
          auto got = co_await device->recv(buffer);
          if (!got) {
            failure = "read: " + got.error();
            co_return;
          }
          // Skip anything that is not an IPv4 ICMP echo request (IPv6 router solicitations).
          if (*got >= 28 && (buffer[0] >> 4) == 4 && buffer[9] == 1 &&
              buffer[(buffer[0] & 0x0f) * 4] == 8) {
            request.assign(buffer.begin(), buffer.begin() + static_cast<long>(*got));
            break;
          }
        }
        std::vector<std::uint8_t> reply = request;
        make_echo_reply(reply);
        auto sent = co_await device->send(reply);
        if (!sent) failure = "write: " + sent.error();
        EXPECT_EQ(sent ? *sent : 0, reply.size());
        const std::vector<std::uint8_t> not_ip = {0x50, 0, 0, 0};
        auto refused = co_await device->send(not_ip);
        EXPECT_FALSE(refused);
        auto empty = co_await device->send(std::span<const std::uint8_t>());
        EXPECT_FALSE(empty);
      },
      asio::detached);
  ioc.run();
  int status = 0;
  ::waitpid(ping, &status, 0);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(cut_length, 64u) << "a packet longer than the buffer is cut to its length";
  ASSERT_GE(request.size(), 28u + 200u);
  EXPECT_EQ(asio::ip::address_v4({request[16], request[17], request[18], request[19]}).to_string(),
            "10.77.0.2");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "ping should have received the reply written into the device";
}

TEST(TunDevice, CarriesPacketsAndAddressesInAFreshNamespace) {
  TARNWICK_REQUIRE_NETNS();
  // The namespace ends with the thread and the descriptors made in it.
  std::thread worker(device_in_fresh_namespace);
  worker.join();
}

}  // namespace

namespace {

// An IPv4 UDP packet from `source` to `destination` carrying the 4-byte `sequence`; the UDP
// checksum left out (0), as IPv4 allows.
std::vector<std::uint8_t> udp_packet(const char* source, std::uint16_t source_port,
                                     const char* destination, std::uint16_t destination_port,
                                     std::uint32_t sequence) {
  std::vector<std::uint8_t> p(20 + 8 + 4, 0);
  p[0] = 0x45;
  p[2] = 0;
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const auto from = asio::ip::make_address_v4(source).to_bytes();
  const auto to = asio::ip::make_address_v4(destination).to_bytes();
  std::copy(from.begin(), from.end(), p.begin() + 12);
  std::copy(to.begin(), to.end(), p.begin() + 16);
  const auto sum = checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  p[20] = static_cast<std::uint8_t>(source_port >> 8);
  p[21] = static_cast<std::uint8_t>(source_port);
  p[22] = static_cast<std::uint8_t>(destination_port >> 8);
  p[23] = static_cast<std::uint8_t>(destination_port);
  p[24] = 0;
  p[25] = 12;
  for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  return p;
}

int bound_udp_socket(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
  return fd;
}

constexpr int kFlows = 8;
constexpr std::uint32_t kRounds = 200;

void queues_in_fresh_namespace() {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
  asio::io_context ioc;
  PacketDeviceConfig config;
  config.address = asio::ip::make_address_v4("10.78.0.1");
  config.prefix_length = 24;
  config.mtu = 1400;
  config.queues = 0;
  EXPECT_FALSE(create_packet_device(ioc.get_executor(), config));
  config.queues = kMaxDeviceQueues + 1;
  EXPECT_FALSE(create_packet_device(ioc.get_executor(), config));
  config.queues = 4;
  auto created = create_packet_device(ioc.get_executor(), config);
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<PacketDevice> device = *created;
  ASSERT_EQ(device->queue_count(), 4u);
  EXPECT_FALSE(device->queue_reader(0, ioc.get_executor())) << "queue 0 is the device's own";
  EXPECT_FALSE(device->queue_reader(4, ioc.get_executor()));
  std::vector<std::shared_ptr<PacketDevice>> readers{device};
  for (std::size_t q = 1; q < 4; ++q) {
    auto reader = device->queue_reader(q, ioc.get_executor());
    ASSERT_TRUE(reader) << reader.error();
    readers.push_back(*reader);
  }
  EXPECT_FALSE(device->queue_reader(1, ioc.get_executor())) << "one reader per queue";
  const std::string name = *device->name();
  ASSERT_EQ(run_output("/usr/sbin/ip link set lo up; echo ok"), "ok\n");

  // From the host: several flows to one address of the device's subnet. Each flow comes out
  // of one queue, whole and in order; together they use more than one queue.
  std::vector<int> senders;
  for (int f = 0; f < kFlows; ++f) {
    senders.push_back(bound_udp_socket("10.78.0.1", static_cast<std::uint16_t>(41000 + f)));
    ASSERT_GE(senders.back(), 0);
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9000);
  ::inet_pton(AF_INET, "10.78.0.2", &target.sin_addr);
  std::array<std::uint32_t, kFlows> next{};
  std::array<int, kFlows> queue_of;
  queue_of.fill(-1);
  std::set<int> queues_used;
  int out_of_order = 0, wrong_queue = 0;
  std::vector<std::uint8_t> buffer(2048);
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    for (int f = 0; f < kFlows; ++f) {
      std::array<std::uint8_t, 8> body{};
      for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(round >> (24 - 8 * i));
      ASSERT_EQ(::sendto(senders[f], body.data(), body.size(), 0,
                         reinterpret_cast<sockaddr*>(&target), sizeof target),
                static_cast<ssize_t>(body.size()))
          << std::strerror(errno);
    }
    for (int q = 0; q < 4; ++q) {
      for (;;) {
        auto got = readers[q]->try_recv(buffer);
        ASSERT_TRUE(got) << got.error();
        if (!*got) break;
        if (**got < 36 || buffer[0] != 0x45 || buffer[9] != 17) continue;
        const int flow = ((buffer[20] << 8) | buffer[21]) - 41000;
        if (flow < 0 || flow >= kFlows) continue;
        const std::uint32_t sequence = (std::uint32_t{buffer[28]} << 24) |
                                       (std::uint32_t{buffer[29]} << 16) |
                                       (std::uint32_t{buffer[30]} << 8) | buffer[31];
        if (queue_of[flow] < 0) queue_of[flow] = q;
        if (queue_of[flow] != q) ++wrong_queue;
        if (sequence != next[flow]) ++out_of_order;
        next[flow] = sequence + 1;
        queues_used.insert(q);
      }
    }
  }
  for (int f = 0; f < kFlows; ++f) EXPECT_EQ(next[f], kRounds) << "flow " << f;
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(wrong_queue, 0);
  EXPECT_GT(queues_used.size(), 1u);
  for (const int fd : senders) ::close(fd);

  // To the host: packets of several flows written through the device, plain and merged
  // alike, each flow arriving whole and in order at its socket.
  std::vector<int> receivers;
  for (int f = 0; f < kFlows; ++f) {
    receivers.push_back(bound_udp_socket("10.78.0.1", static_cast<std::uint16_t>(7000 + f)));
    ASSERT_GE(receivers.back(), 0);
    timeval patience{5, 0};
    ::setsockopt(receivers.back(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  std::string failure;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (std::uint32_t round = 0; round < kRounds; ++round) {
          for (int f = 0; f < kFlows; ++f) {
            const auto packet =
                udp_packet("10.78.0.2", static_cast<std::uint16_t>(9100 + f), "10.78.0.1",
                           static_cast<std::uint16_t>(7000 + f), round);
            auto sent = round % 2 == 0 ? co_await device->send(packet)
                                       : co_await device->send_coalesced(packet);
            if (!sent && failure.empty()) failure = sent.error();
          }
          // Rarely: the writers race with many packets of every flow on their way.
          if (round % 50 != 49) continue;
          if (auto flushed = co_await device->flush(); !flushed && failure.empty())
            failure = flushed.error();
        }
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(failure, "");
  for (int f = 0; f < kFlows; ++f) {
    std::uint32_t expected = 0;
    std::array<std::uint8_t, 64> body{};
    while (expected < kRounds) {
      const ssize_t n = ::recv(receivers[f], body.data(), body.size(), 0);
      if (n != 4) break;
      const std::uint32_t sequence = (std::uint32_t{body[0]} << 24) |
                                     (std::uint32_t{body[1]} << 16) |
                                     (std::uint32_t{body[2]} << 8) | body[3];
      if (sequence != expected) break;
      ++expected;
    }
    EXPECT_EQ(expected, kRounds) << "flow " << f << " lost or reordered a packet";
    ::close(receivers[f]);
  }

  // Closing takes every queue with it, readers still held or not.
  device->close();
  EXPECT_EQ(run_output("/usr/sbin/ip link show dev " + name + " >/dev/null 2>&1 || echo gone"),
            "gone\n");
}

}  // namespace

TEST(TunDevice, SpreadsFlowsOverSeveralQueuesEachInOrder) {
  TARNWICK_REQUIRE_NETNS();
  std::thread worker(queues_in_fresh_namespace);
  worker.join();
}
