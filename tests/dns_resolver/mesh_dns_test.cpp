// The mesh resolver: its decision table through the whole query path (reply bytes read back
// by ldns), domain_matches, and the running resolver on loopback with an upstream played by
// the test itself (good answer, wrong id, wrong port, wrong question, silence, the cap on
// forwards, many queries over the few shared upstream sockets).
#include "dns_resolver/mesh_dns.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns_resolver/ldns_helpers.hpp"
#include "runtime/task.hpp"

namespace tarnwick_core::dns_resolver {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;
using namespace tarnwick_test::dns;
using namespace std::chrono_literals;

ip::address_v4 v4(const char* text) {
  return ip::make_address_v4(text);
}

TEST(DomainMatches, Cases) {
  const struct {
    std::string name, domain;
    bool matches;
  } cases[] = {
      {"corp.example", "corp.example", true},
      {"db.corp.example", "corp.example", true},
      {"a.b.corp.example", "corp.example", true},
      {"evilcorp.example", "corp.example", false},  // the letters, without a "." before them
      {"corp.example.org", "corp.example", false},
      {"example", "corp.example", false},
      {".corp.example", "corp.example", true},
      {"", "corp.example", false},
      {"Corp.example", "corp.example", false},  // callers lower the name first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_matches(c.name, c.domain), c.matches) << c.name << " / " << c.domain;
  }
}

TEST(LookupKey, LowersAsciiAndDropsTrailingDots) {
  std::string key;
  lookup_key("LapTop.MESH..", key);
  EXPECT_EQ(key, "laptop.mesh");
  lookup_key("\xC3\x84rger.mesh", key);  // only A to Z change
  EXPECT_EQ(key, "\xC3\x84rger.mesh");
}

// The names of the table rows.
MeshNames mesh_names() {
  MeshNames names;
  names.emplace("laptop", v4("100.64.0.2"));
  names.emplace("this-device", v4("100.64.0.1"));
  return names;
}

DnsState dns_state() {
  DnsState dns;
  dns.records.emplace("intranet.corp.example", v4("10.1.0.9"));
  dns.nameservers.push_back({{"corp.example"}, {v4("10.0.0.53"), v4("10.0.1.53")}});
  dns.nameservers.push_back({{"lab.corp.example", "other.example"}, {v4("10.2.0.53")}});
  dns.nameservers.push_back({{"empty.example"}, {}});
  // Same length as "corp.example" and later: wins for its own names only.
  dns.nameservers.push_back({{"two.example"}, {v4("10.3.0.53")}});
  dns.nameservers.push_back({{"two.example"}, {v4("10.4.0.53")}});
  return dns;
}

TEST(MeshDnsDecision, Table) {
  using Kind = Decision::Kind;
  const struct {
    std::string name;
    ldns_rr_type type;
    Kind kind;
    ldns_pkt_rcode rcode;
    std::string answer;                // the A record's address, when one
    std::vector<std::string> servers;  // for forwards
  } rows[] = {
      {"laptop.mesh.", LDNS_RR_TYPE_A, Kind::answer, LDNS_RCODE_NOERROR, "100.64.0.2", {}},
      {"LAPTOP.MESH.", LDNS_RR_TYPE_A, Kind::answer, LDNS_RCODE_NOERROR, "100.64.0.2", {}},
      {"LapTop.Mesh.", LDNS_RR_TYPE_A, Kind::answer, LDNS_RCODE_NOERROR, "100.64.0.2", {}},
      {"this-device.mesh.", LDNS_RR_TYPE_A, Kind::answer, LDNS_RCODE_NOERROR, "100.64.0.1", {}},
      {"laptop.mesh.", LDNS_RR_TYPE_AAAA, Kind::no_data, LDNS_RCODE_NOERROR, "", {}},
      {"laptop.mesh.", LDNS_RR_TYPE_TXT, Kind::no_data, LDNS_RCODE_NOERROR, "", {}},
      {"printer.mesh.", LDNS_RR_TYPE_A, Kind::nxdomain, LDNS_RCODE_NXDOMAIN, "", {}},
      {"printer.mesh.", LDNS_RR_TYPE_AAAA, Kind::nxdomain, LDNS_RCODE_NXDOMAIN, "", {}},
      {"mesh.", LDNS_RR_TYPE_A, Kind::refused, LDNS_RCODE_REFUSED, "", {}},
      // A pushed record wins over the nameservers of its domain.
      {"Intranet.corp.example.", LDNS_RR_TYPE_A, Kind::answer, LDNS_RCODE_NOERROR, "10.1.0.9", {}},
      {"intranet.corp.example.", LDNS_RR_TYPE_AAAA, Kind::no_data, LDNS_RCODE_NOERROR, "", {}},
      {"db.corp.example.", LDNS_RR_TYPE_A, Kind::forward, {}, "", {"10.0.0.53", "10.0.1.53"}},
      {"corp.example.", LDNS_RR_TYPE_MX, Kind::forward, {}, "", {"10.0.0.53", "10.0.1.53"}},
      // The longest matching domain decides.
      {"x.lab.corp.example.", LDNS_RR_TYPE_A, Kind::forward, {}, "", {"10.2.0.53"}},
      {"other.example.", LDNS_RR_TYPE_A, Kind::forward, {}, "", {"10.2.0.53"}},
      {"a.two.example.", LDNS_RR_TYPE_A, Kind::forward, {}, "", {"10.4.0.53"}},
      {"host.empty.example.", LDNS_RR_TYPE_A, Kind::refused, LDNS_RCODE_REFUSED, "", {}},
      {"evilcorp.example.", LDNS_RR_TYPE_A, Kind::refused, LDNS_RCODE_REFUSED, "", {}},
      {"www.example.org.", LDNS_RR_TYPE_A, Kind::refused, LDNS_RCODE_REFUSED, "", {}},
      {".", LDNS_RR_TYPE_NS, Kind::refused, LDNS_RCODE_REFUSED, "", {}},
  };
  const MeshNames names = mesh_names();
  const DnsState dns = dns_state();
  QueryScratch scratch;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes query = ldns_query(row.name, row.type, 777);
    const QueryOutcome outcome = answer_query(query, names, dns, scratch);
    ASSERT_EQ(outcome.decision.kind, row.kind);
    if (row.kind == Kind::forward) {
      EXPECT_EQ(outcome.kind, QueryOutcome::Kind::forward);
      std::vector<std::string> servers;
      for (const auto& s : outcome.decision.servers) servers.push_back(s.to_string());
      EXPECT_EQ(servers, row.servers);
      continue;
    }
    ASSERT_EQ(outcome.kind, QueryOutcome::Kind::reply);
    Packet reply = ldns_read(outcome.reply);
    EXPECT_EQ(ldns_pkt_id(reply.get()), 777);
    EXPECT_TRUE(ldns_pkt_qr(reply.get()));
    EXPECT_FALSE(ldns_pkt_rd(reply.get()) || ldns_pkt_ra(reply.get()) || ldns_pkt_aa(reply.get()));
    EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), row.rcode);
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(reply.get()), 0);
    EXPECT_EQ(rdf_text(ldns_rr_owner(question)), row.name);  // the case as received
    EXPECT_EQ(ldns_rr_get_type(question), row.type);
    if (row.answer.empty()) {
      EXPECT_EQ(ldns_pkt_ancount(reply.get()), 0);
      continue;
    }
    ASSERT_EQ(ldns_pkt_ancount(reply.get()), 1);
    const ldns_rr* answer = ldns_rr_list_rr(ldns_pkt_answer(reply.get()), 0);
    EXPECT_EQ(rdf_text(ldns_rr_owner(answer)), row.name);
    EXPECT_EQ(ldns_rr_ttl(answer), 0u);
    EXPECT_EQ(rdf_text(ldns_rr_rdf(answer, 0)), row.answer);
  }
}

TEST(MeshDnsDecision, FormatErrorForSeveralQuestionsAndNoneWithoutQuestionsOrForReplies) {
  const MeshNames names = mesh_names();
  const DnsState dns;
  QueryScratch scratch;
  // Header with two questions: laptop.mesh A, then printer.mesh A.
  const Bytes two = {0,   9,   0,   0,   0,   2,   0,   0,    0,   0, 0, 0, 6, 'l', 'a',
                     'p', 't', 'o', 'p', 4,   'm', 'e', 's',  'h', 0, 0, 1, 0, 1,   7,
                     'p', 'r', 'i', 'n', 't', 'e', 'r', 0xC0, 19,  0, 1, 0, 1};
  const QueryOutcome first = answer_query(two, names, dns, scratch);
  ASSERT_EQ(first.kind, QueryOutcome::Kind::reply);
  Packet reply = ldns_read(first.reply);
  EXPECT_EQ(ldns_pkt_id(reply.get()), 9);
  EXPECT_TRUE(ldns_pkt_qr(reply.get()));
  EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), LDNS_RCODE_FORMERR);
  EXPECT_EQ(ldns_pkt_qdcount(reply.get()), 0);
  EXPECT_EQ(ldns_pkt_ancount(reply.get()), 0);
  // Not even the header's questions are read: 680 of them that run past the end get the same.
  Bytes many = {0, 10, 0, 0, 0x02, 0xA8, 0, 0, 0, 0, 0, 0, 63};
  const QueryOutcome unread = answer_query(many, names, dns, scratch);
  ASSERT_EQ(unread.kind, QueryOutcome::Kind::reply);
  EXPECT_EQ(ldns_pkt_get_rcode(ldns_read(unread.reply).get()), LDNS_RCODE_FORMERR);
  const Bytes none = {0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(answer_query(none, names, dns, scratch).kind, QueryOutcome::Kind::no_question);
  // A reply (QR set) is never answered: two resolvers would answer each other for ever.
  Bytes reply_in = ldns_query("laptop.mesh.", LDNS_RR_TYPE_A, 5);
  reply_in[2] |= 0x80;
  EXPECT_EQ(answer_query(reply_in, names, dns, scratch).kind, QueryOutcome::Kind::response);
  const Bytes broken = {0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'x'};
  const QueryOutcome bad = answer_query(broken, names, dns, scratch);
  EXPECT_EQ(bad.kind, QueryOutcome::Kind::malformed);
  EXPECT_EQ(bad.error, "name runs past the end of the message");
}

TEST(MeshSources, LoopbackAndTheMeshOnTheTunnelDeviceOnly) {
  MeshSources sources;
  sources.loopback_index = 1;
  sources.tunnel_index = 7;
  sources.mesh_prefix = IpNetwork::make(ip::make_address("100.64.0.1"), 16);
  const struct {
    int ingress;
    const char* source;
    bool admitted;
  } rows[] = {
      {1, "100.64.0.1", true},     // the host itself, to its own tunnel address
      {1, "192.168.1.20", true},   // the host itself, from another of its addresses
      {7, "100.64.3.4", true},     // a peer through the tunnel
      {7, "192.168.1.30", false},  // through the tunnel, but not a mesh address
      {3, "100.64.3.4", false},    // a mesh address from the LAN: forged
      {3, "192.168.1.30", false},  // a neighbour on the LAN
      {0, "127.0.0.1", false},     // no device reported
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sources.admits(row.ingress, v4(row.source)), row.admitted)
        << row.ingress << " " << row.source;
  }
  sources.tunnel_index = 0;  // no tunnel device: the host only
  EXPECT_FALSE(sources.admits(7, v4("100.64.3.4")));
  EXPECT_TRUE(sources.admits(1, v4("127.0.0.1")));
}

TEST(MeshDnsBind, AnAddressThatNeverComesUpEndsTheTaskAfter20s) {
  asio::io_context ioc;
  runtime::ManualClock clock;
  std::vector<std::string> lines;
  MeshDnsInputs in;
  in.address = v4("192.0.2.1");  // on no interface of this machine
  in.names = std::make_shared<dataplane::RwCell<MeshNames>>();
  in.dns = std::make_shared<dataplane::RwCell<DnsState>>();
  in.clock = &clock;
  in.log = [&](std::string_view line) { lines.emplace_back(line); };
  const runtime::Task task = runtime::Task::spawn(ioc.get_executor(), run_mesh_dns(std::move(in)));
  int waits = 0;
  for (; waits < 200 && !task.finished(); ++waits) {
    ioc.restart();
    ioc.poll();
    if (task.finished()) break;
    clock.advance(kBindRetryEvery);
  }
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(waits, 80);  // 20 s of 250 ms waits
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[tarnwick] dns_resolver: failed to bind 192.0.2.1:53 - mesh DNS will not work this "
            "session: Cannot assign requested address");
}

// ---- The running resolver on loopback.

std::uint16_t free_udp_port(const char* address) {
  asio::io_context ioc;
  udp::socket probe(ioc, udp::endpoint(v4(address), 0));
  return probe.local_endpoint().port();
}

// A blocking UDP socket of the test thread with a receive limit.
struct TestSocket {
  asio::io_context ioc;
  udp::socket socket{ioc};

  explicit TestSocket(const udp::endpoint& at, std::chrono::milliseconds limit = 4000ms) {
    socket.open(udp::v4());
    socket.bind(at);
    set_limit(limit);
    // Room for a few thousand datagrams that arrive while the test is not reading (root may
    // go past the system's default limit).
    const int size = 4 << 20;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  void set_limit(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Bytes& bytes, const udp::endpoint& to) {
    socket.send_to(asio::buffer(bytes), to);
  }
  // None on time-out. Asio's own receive would wait on past SO_RCVTIMEO.
  std::optional<Bytes> receive(udp::endpoint* from = nullptr) {
    Bytes buffer(4096);
    udp::endpoint source;
    socklen_t size = static_cast<socklen_t>(source.capacity());
    const ssize_t n =
        ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), 0, source.data(), &size);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    if (from) *from = source;
    return buffer;
  }
};

class MeshDnsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    names_->value = mesh_names();
    upstream_port_ = free_udp_port("127.0.0.1");
    upstream_ = std::make_unique<TestSocket>(udp::endpoint(v4("127.0.0.1"), upstream_port_));
    dns_->value.nameservers.push_back({{"fwd.test"}, {v4("127.0.0.1")}});
    MeshDnsInputs in;
    in.address = v4("127.0.0.1");
    in.port = free_udp_port("127.0.0.1");
    in.upstream_port = upstream_port_;
    in.names = names_;
    in.dns = dns_;
    in.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    in.on_listening = [this] {
      std::lock_guard lock(mutex_);
      listening_ = true;
    };
    server_ = udp::endpoint(in.address, in.port);
    task_ = runtime::Task::spawn(ioc_.get_executor(), run_mesh_dns(std::move(in)));
    for (int i = 0; i < 11; ++i) thread_.emplace_back([this] { ioc_.run(); });
    for (int i = 0; i < 200 && !listening(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(listening());
  }

  void TearDown() override {
    task_.abort();
    work_.reset();
    ioc_.stop();
    for (auto& t : thread_) t.join();
  }

  bool listening() {
    std::lock_guard lock(mutex_);
    return listening_;
  }
  int lines_with(const std::string& text) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> thread_;
  std::shared_ptr<dataplane::RwCell<MeshNames>> names_ =
      std::make_shared<dataplane::RwCell<MeshNames>>();
  std::shared_ptr<dataplane::RwCell<DnsState>> dns_ =
      std::make_shared<dataplane::RwCell<DnsState>>();
  std::uint16_t upstream_port_ = 0;
  std::unique_ptr<TestSocket> upstream_;
  udp::endpoint server_;
  runtime::Task task_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool listening_ = false;
  TestSocket client_{udp::endpoint(v4("127.0.0.1"), 0)};
};

// An upstream's answer to `query`: the same id, QR set, and one byte of our own at the end
// so that the test sees it arrived unchanged.
Bytes upstream_answer(const Bytes& query, std::uint16_t id) {
  Bytes answer = query;
  answer[0] = static_cast<std::uint8_t>(id >> 8);
  answer[1] = static_cast<std::uint8_t>(id & 0xFF);
  answer[2] |= 0x80;
  answer.push_back(0xAB);
  return answer;
}

TEST_F(MeshDnsServer, AnswersMeshNamesAndSeesNewTables) {
  client_.send(ldns_query("Laptop.mesh.", LDNS_RR_TYPE_A, 1), server_);
  auto reply = client_.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ldns_pkt_ancount(ldns_read(*reply).get()), 1);
  // A new table (as the peer-list application writes it) counts from the next query on.
  MeshNames replaced;
  replaced.emplace("desktop", v4("100.64.0.9"));
  {
    auto guard = names_->lock.try_write();
    ASSERT_TRUE(guard);
    names_->value = std::move(replaced);
  }
  client_.send(ldns_query("laptop.mesh.", LDNS_RR_TYPE_A, 2), server_);
  reply = client_.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ldns_pkt_get_rcode(ldns_read(*reply).get()), LDNS_RCODE_NXDOMAIN);
}

TEST_F(MeshDnsServer, BadDatagramsAreDroppedWithOneLinePerSource) {
  for (int i = 0; i < 20; ++i) client_.send({0x01, 0x02, 0x03}, server_);
  client_.send(Bytes(5000, 0), server_);  // longer than the receive buffer
  client_.send(ldns_query("laptop.mesh.", LDNS_RR_TYPE_A, 3), server_);
  auto reply = client_.receive();
  ASSERT_TRUE(reply);  // the loop goes on
  EXPECT_EQ(ldns_pkt_id(ldns_read(*reply).get()), 3);
  EXPECT_EQ(lines_with("dropping malformed packet from 127.0.0.1:"), 1);
}

std::uint16_t id_of(const Bytes& message) {
  return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
}

TEST_F(MeshDnsServer, ForwardsAndPassesTheFirstAnswerThatCounts) {
  const Bytes query = ldns_query("host.fwd.test.", LDNS_RR_TYPE_A, 0x4321);
  client_.send(query, server_);
  udp::endpoint forwarder;
  auto asked = upstream_->receive(&forwarder);
  ASSERT_TRUE(asked);
  // Unchanged but for the id, which is the forwarder's own.
  const std::uint16_t id = id_of(*asked);
  EXPECT_EQ(Bytes(asked->begin() + 2, asked->end()), Bytes(query.begin() + 2, query.end()));
  // A wrong id, a datagram from another port and an answer to another question are ignored;
  // the right one goes through with the client's id back in.
  upstream_->send(upstream_answer(query, static_cast<std::uint16_t>(id + 1)), forwarder);
  TestSocket other_port(udp::endpoint(v4("127.0.0.1"), 0));
  other_port.send(upstream_answer(query, id), forwarder);
  upstream_->send(upstream_answer(ldns_query("other.fwd.test.", LDNS_RR_TYPE_A, 0), id), forwarder);
  upstream_->send(upstream_answer(query, id), forwarder);
  auto reply = client_.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, upstream_answer(query, 0x4321));
  // Only the one answer reaches the client.
  client_.set_limit(500ms);
  EXPECT_FALSE(client_.receive());
}

TEST_F(MeshDnsServer, QueriesInFlightShareAFewUpstreamSockets) {
  constexpr int kQueries = 200;
  for (int i = 0; i < kQueries; ++i) {
    client_.send(ldns_query(fmt::format("h{}.fwd.test.", i), LDNS_RR_TYPE_A,
                            static_cast<std::uint16_t>(1000 + i)),
                 server_);
    if (i % 32 == 31) std::this_thread::sleep_for(20ms);
  }
  // All are asked before any is answered: every one is in flight at once.
  std::vector<std::pair<Bytes, udp::endpoint>> asked;
  std::set<std::uint16_t> ports;
  std::set<std::pair<std::uint16_t, std::uint16_t>> ids;  // (port, id)
  for (int i = 0; i < kQueries; ++i) {
    udp::endpoint from;
    auto query = upstream_->receive(&from);
    ASSERT_TRUE(query) << i;
    ports.insert(from.port());
    ids.emplace(from.port(), id_of(*query));
    asked.emplace_back(std::move(*query), from);
  }
  EXPECT_LE(ports.size(), kUpstreamSockets);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kQueries));  // no id twice on a socket
  for (const auto& [query, from] : asked)
    upstream_->send(upstream_answer(query, id_of(query)), from);
  std::set<std::uint16_t> answered;
  for (int i = 0; i < kQueries; ++i) {
    auto reply = client_.receive();
    ASSERT_TRUE(reply) << i;
    // Each reply is its own query's: the name carries the number the client's id does.
    Packet packet = ldns_read(*reply);
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(packet.get()), 0);
    EXPECT_EQ(rdf_text(ldns_rr_owner(question)),
              fmt::format("h{}.fwd.test.", ldns_pkt_id(packet.get()) - 1000));
    answered.insert(ldns_pkt_id(packet.get()));
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kQueries));
}
TEST_F(MeshDnsServer, SilentOrWrongUpstreamGivesServfailAfterItsTime) {
  const Bytes query = ldns_query("Host.FWD.test.", LDNS_RR_TYPE_AAAA, 0x0102);
  const auto sent = std::chrono::steady_clock::now();
  client_.send(query, server_);
  udp::endpoint forwarder;
  auto asked = upstream_->receive(&forwarder);
  ASSERT_TRUE(asked);
  upstream_->send(upstream_answer(query, static_cast<std::uint16_t>(id_of(*asked) + 1)), forwarder);
  auto reply = client_.receive();
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(reply);
  EXPECT_GE(waited, 1900ms);
  Packet servfail = ldns_read(*reply);
  EXPECT_EQ(ldns_pkt_id(servfail.get()), 0x0102);
  EXPECT_EQ(ldns_pkt_get_rcode(servfail.get()), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(ldns_pkt_ancount(servfail.get()), 0);
  const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(servfail.get()), 0);
  EXPECT_EQ(rdf_text(ldns_rr_owner(question)), "Host.FWD.test.");
  EXPECT_EQ(ldns_rr_get_type(question), LDNS_RR_TYPE_AAAA);
  EXPECT_EQ(lines_with("[tarnwick] dns_resolver: no answer from [127.0.0.1] - SERVFAIL to "
                       "127.0.0.1:"),
            1);
}

// Beyond the cap a query is dropped, not answered SERVFAIL (which a stub would take as
// final); once the forwards in flight end, queries are forwarded again.
TEST_F(MeshDnsServer, QueriesBeyondTheForwardCapAreDropped) {
  for (std::size_t i = 0; i < kMaxForwards; ++i) {
    client_.send(ldns_query("a.fwd.test.", LDNS_RR_TYPE_A, static_cast<std::uint16_t>(i)), server_);
    // In small bursts, so the resolver's receive buffer never overflows.
    if (i % 32 == 31) std::this_thread::sleep_for(20ms);
  }
  client_.send(ldns_query("b.fwd.test.", LDNS_RR_TYPE_A, 9999), server_);
  for (int i = 0; i < 1000 && lines_with("queries are already being forwarded") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines_with(fmt::format("[tarnwick] dns_resolver: {} queries are already being "
                                   "forwarded - dropping the query from 127.0.0.1:",
                                   kMaxForwards)),
            1);
  // The upstream stays silent: every forwarded query ends in its SERVFAIL, the dropped one
  // in nothing.
  std::set<std::uint16_t> servfails;
  while (servfails.size() < kMaxForwards) {
    auto reply = client_.receive();
    ASSERT_TRUE(reply) << servfails.size();
    Packet packet = ldns_read(*reply);
    EXPECT_EQ(ldns_pkt_get_rcode(packet.get()), LDNS_RCODE_SERVFAIL);
    servfails.insert(ldns_pkt_id(packet.get()));
  }
  EXPECT_FALSE(servfails.contains(9999));
  client_.set_limit(500ms);
  EXPECT_FALSE(client_.receive());
  // Room again.
  upstream_->set_limit(500ms);
  while (upstream_->receive()) {
  }
  upstream_->set_limit(4000ms);
  client_.send(ldns_query("c.fwd.test.", LDNS_RR_TYPE_A, 7), server_);
  EXPECT_TRUE(upstream_->receive());
}

}  // namespace
}  // namespace tarnwick_core::dns_resolver
