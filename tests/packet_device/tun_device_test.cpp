// The TUN device against the real kernel, inside a network namespace of the test's own: the
// namespace is entered by one thread only (unshare on that thread), and everything that
// must see it (the device, the ip and ping commands) is started from that thread.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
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
