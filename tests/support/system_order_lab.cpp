/*
 * Puts the same questions to the resolver and to getent over the same five /etc files and collects
 * both answers for comparison. The constructor builds one Site per kind of namespace, each with
 * its own files, name servers, resolver and shell, and stops at the first failure. run() generates
 * the cases from a fixed seed, then gives each Site a thread that rewrites the files for a case,
 * asks the resolver through NsIo and then asks getent in a shell kept open. Both sides have the
 * files bind-mounted, so one write reaches both.
 */
#include "support/system_order_lab.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "resolver/resolver.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_test {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using tarnwick_core::resolver::Family;
using tarnwick_core::resolver::Resolver;

namespace {

// The namespaces' kinds: which families their own link has.
enum Kind { kIpv4Only, kIpv6Only, kBoth, kDeprecatedIpv6, kKinds };
constexpr const char* kKindNames[] = {"IPv4 only", "IPv6 only", "both", "IPv6 deprecated"};

// How each kind's link is set up, beyond 10.9.0.2/24 that the link starts with.
constexpr const char* kKindSetup[] = {
    "sysctl -qw net.ipv6.conf.v0.disable_ipv6=1; ip route add default dev v0",
    "ip addr del 10.9.0.2/24 dev v0; ip addr add fd00:9::2/64 dev v0 nodad; "
    "ip addr add 2001:db8:9::2/64 dev v0 nodad; ip -6 route add default dev v0",
    "ip addr add fd00:9::2/64 dev v0 nodad; ip addr add 2001:db8:9::2/64 dev v0 nodad; "
    "ip route add default dev v0; ip -6 route add default dev v0",
    "ip addr add 2001:db8:9::2/64 dev v0 nodad preferred_lft 0; "
    "ip route add default dev v0; ip -6 route add default dev v0",
};

// The name servers every namespace has on its loopback.
// The DNS file's names in the file's order each time, SERVFAIL or REFUSED by the name's first
// word, any other name NXDOMAIN.
constexpr const char* kDoubleServer = "127.0.0.1";
constexpr const char* kSilentServer = "127.0.0.2";
constexpr const char* kClosedServer = "127.0.0.3";

// dns_file draws from the first five entries alone; keep loopback and link-local addresses after
// them.
constexpr const char* kIpv4Pool[] = {"10.9.0.77",    "10.9.0.3",  "10.9.1.5",    "192.0.2.50",
                                     "198.51.100.7", "127.0.0.5", "169.254.3.4", "172.16.5.5"};
// dns_file draws from entries 2 to 6, fd00:9::77 to 2001:db8:77::1, so inserting or moving an
// entry changes what the name server may give.
constexpr const char* kIpv6Pool[] = {"::1",
                                     "fe80::5",
                                     "fd00:9::77",
                                     "fd12:3456::1",
                                     "2002:c000:232::1",
                                     "2001:db8:9::50",
                                     "2001:db8:77::1",
                                     "::ffff:192.0.2.9",
                                     "2001::1",
                                     "fec0::1",
                                     "64:ff9b::c000:221"};

// A case's description prints the index as gai.conf #. In the signed entries a 64-bit strtoul
// wraps -18446744073709551515 to 101 and the prefix length -18446744073709551606 to 10, while
// "+-5" is no number to it.
constexpr const char* kGaiConfs[] = {
    "",
    "precedence ::ffff:0:0/96 100\n",
    "label ::1/128 0\nlabel ::/0 1\nlabel 2002::/16 2\nlabel ::/96 3\nlabel ::ffff:0:0/96 4\n"
    "precedence ::1/128 50\nprecedence ::/0 40\nprecedence 2002::/16 30\n"
    "precedence ::/96 20\nprecedence ::ffff:0:0/96 100\n",
    "label 2001:db8::/32 4\nlabel fd00::/8 1\n",
    "scopev4 ::ffff:169.254.0.0/112 2\nscopev4 ::ffff:127.0.0.0/104 2\n"
    "scopev4 ::ffff:10.0.0.0/104 5\nscopev4 ::ffff:0.0.0.0/96 14\n",
    "reload yes\nprecedence 2002::/16 45\nprecedence ::/0 40\nscopev4 192.0.2.0/24 5\n",
    "precedence ::1/128 50\nprecedence ::/0 40\nprecedence ::ffff:0:0/96 35\n"
    "precedence 2002::/16 30\nprecedence 2001::/32 5\nprecedence fc00::/7 3\n"
    "precedence ::/96 1\nprecedence fec0::/10 1\nlabel ::1/128 0\nlabel ::/0 1\n"
    "label ::ffff:0:0/96 4\nlabel 2002::/16 2\nlabel 2001::/32 5\nlabel fc00::/7 13\n"
    "label ::/96 3\nlabel fec0::/10 11\n",
    // Numbers with a sign, which strtoul takes: "-" wraps around, "-1" is too large.
    "precedence ::ffff:0:0/+96 +100\n",
    "label ::1/128 -0\nlabel ::/0 +1\nlabel 2002::/16 2\nlabel ::/96 3\nlabel ::ffff:0:0/+96 4\n"
    "label 2001:db8::/32 -1\nprecedence ::1/128 +50\nprecedence ::/0 40\n"
    "precedence 2002::/16 30\nprecedence ::/96 20\n"
    "precedence ::ffff:0:0/96 -18446744073709551515\nprecedence fd00::/8 -5\n"
    "precedence fec0::/-18446744073709551606 +1\nprecedence 2001::/32 +-5\n",
};

constexpr const char* kNsswitch[] = {
    "hosts: files dns\n",
    "hosts: dns files\n",
    "hosts: files\n",
    "hosts: dns\n",
    "hosts: dns [!UNAVAIL=return] files\n",
    "hosts: dns [UNAVAIL=return] files\n",
    "hosts: files [NOTFOUND=return] dns\n",
    "hosts: dns [NOTFOUND=return] files\n",
    "hosts: dns\nhosts: files dns\n",
    "passwd: files\nhosts: Files dns\n",
    "hosts:\n",
    "hosts: files [NOTFOUND=return dns\n",
    "HOSTS: dns\n",
    "hosts: files [SUCCESS=continue] dns\n",
    "hosts: files [SUCCESS=merge] dns\n",
    "hosts: dns [TRYAGAIN=return] files\n",
    "hosts: nosuchmodule [UNAVAIL=return] files\n",
    "hosts: files nosuchmodule\n",
};

// generate draws one of the five by number, and kServerNames follows the same order. The last two
// have no address of their own: they use kDoubleServer with a name that makes it fail.
enum Server { kAnswers, kSilent, kClosed, kServfail, kRefused };
constexpr const char* kServerNames[] = {"answers", "silent", "closed", "SERVFAIL", "REFUSED"};

struct Case {
  Kind kind = kBoth;
  std::string hosts, gai_conf, nsswitch, resolv_conf, host_conf, name;
  Family family = Family::kAny;
  std::string description;
};

// The DNS file's names, d0.test ... d19.test, each with a few addresses.
std::string dns_file(std::mt19937& random) {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    const int count = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < count; ++k) {
      const bool v4 = random() % 2 == 0;
      // Addresses a name server would give: no loopback, link-local or mapped ones.
      const char* address = v4 ? kIpv4Pool[random() % 5] : kIpv6Pool[2 + random() % 5];
      text += fmt::format("{} d{}.test\n", address, i);
    }
  }
  return text;
}

// The draws come in a fixed order, so one added or moved changes the cases after it. The kind
// comes from the index instead: case 6 is 6 % 4 = 2, kBoth.
Case generate(std::mt19937& random, std::size_t index, int& silent_left) {
  Case c;
  c.kind = static_cast<Kind>(index % kKinds);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto server = static_cast<Server>(pick(5));
  // Once the allowance is spent, a silent draw becomes a closed one. Starting from 2, the first
  // two silent draws stay and the third finds 0.
  if (server == kSilent && silent_left-- <= 0) server = kClosed;
  const std::size_t gai = pick(std::size(kGaiConfs));
  const std::size_t nss = pick(std::size(kNsswitch));
  c.gai_conf = kGaiConfs[gai];
  c.nsswitch = kNsswitch[nss];
  c.host_conf = pick(5) == 0 ? "" : "multi on\n";
  const char* at = server == kSilent   ? kSilentServer
                   : server == kClosed ? kClosedServer
                                       : kDoubleServer;
  c.resolv_conf = fmt::format("nameserver {}\noptions timeout:1 attempts:1\n", at);
  // The name: one the DNS file has, or one of the hosts file alone, named for what the
  // failing name server is to do with it.
  const bool in_dns = server == kAnswers && pick(2) == 0;
  const std::string prefix = server == kServfail  ? "servfail-"
                             : server == kRefused ? "refused-"
                                                  : "";
  // An h name is not in the DNS file, so only the hosts file can resolve it. With SERVFAIL, case 7
  // asks for servfail-h7.test, whose first word tells the server how to fail.
  c.name = in_dns ? fmt::format("d{}.test", pick(20)) : fmt::format("{}h{}.test", prefix, index);
  c.hosts = "127.0.0.1 localhost\n";
  if (!in_dns || pick(3) == 0) {
    const std::size_t count = 2 + pick(4);
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < count; ++k) {
      const bool v4 = pick(2) == 0;
      const std::string address =
          v4 ? kIpv4Pool[pick(std::size(kIpv4Pool))] : kIpv6Pool[pick(std::size(kIpv6Pool))];
      const std::string line = fmt::format("{} {}\n", address, c.name);
      // Two to five draws less the repeats, so a name may end up with a single line.
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
    }
    for (const auto& line : lines) c.hosts += line;
  }
  // The kind is tested first, so an IPv6-only case makes no draw here and is asked for any family.
  if (c.kind != kIpv6Only && pick(6) == 0) c.family = Family::kIpv4;
  c.description = fmt::format(
      "case {}: namespace {}, name server {}, {} {}, gai.conf #{}, host.conf \"{}\", "
      "nsswitch.conf \"{}\", hosts:\n{}",
      index, kKindNames[c.kind], kServerNames[server], c.name,
      c.family == Family::kIpv4 ? "(IPv4)" : "(any)", gai, c.host_conf, c.nsswitch, c.hosts);
  return c;
}

void write(const std::filesystem::path& path, const std::string& text) {
  // In place: the bind mounts hold the file's inode.
  std::ofstream(path, std::ios::trunc) << text;
}

asio::awaitable<std::unique_ptr<Resolver>> make_resolver() {
  co_return std::make_unique<Resolver>();
}

asio::awaitable<tarnwick_core::resolver::Answer> ask(Resolver& resolver, std::string name,
                                                     Family family) {
  co_return co_await resolver.look_up(std::move(name), 10s, family);
}

// A mount acts on the mount namespace of the calling thread, so this has to run through NsIo.
asio::awaitable<bool> bind_over(std::filesystem::path file, std::string target) {
  co_return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A socket stays in the network namespace of the thread that made it, so this too runs through
// NsIo.
asio::awaitable<int> bind_silent(const char* address) {
  co_return silent_name_server(address);
}

}  // namespace

// getent ahosts prints an address once per socket type, so only its first line counts, and those
// first lines give the order compared. Lines whose first word is no address are skipped.
std::vector<ip::address> getent_addresses(const std::string& output) {
  std::vector<ip::address> addresses;
  std::istringstream lines(output);
  std::string word, rest;
  while (lines >> word && std::getline(lines, rest)) {
    boost::system::error_code ec;
    const auto address = ip::make_address(word, ec);
    if (!ec && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  return addresses;
}

// The caller owns the descriptor. The kernel queues what arrives, so the sender gets no
// port-unreachable error, as it could from an unbound port.
int silent_name_server(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(53);
  ::inet_pton(AF_INET, address, &sin.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One namespace and all that runs in it. Members are destroyed last to first, so the Child objects
// go before the folder with their logs and the lab that made the namespace.
struct SystemOrderLab::Site {
  NetnsLab lab;
  TempDir dir;
  std::string ns;
  std::optional<NsIo> io;
  std::unique_ptr<Resolver> resolver;
  std::unique_ptr<Child> double_server, shell;
  int silent_fd = -1;
  int asked = 0;
  std::size_t shell_read = 0;

  // The resolver was made through io, so it goes while io still exists.
  ~Site() {
    resolver.reset();
    if (silent_fd >= 0) ::close(silent_fd);
    shell.reset();
    io.reset();
  }

  std::filesystem::path file(const char* name) const { return dir / name; }

  // Returns an empty string when all is up, else the reason. The order counts: the link comes
  // before the kind's commands, which change its addresses, and the files before the mounts that
  // need them to exist.
  std::string set_up(Kind kind, const std::string& dns_text) {
    ns = lab.add();
    const std::string peer = lab.add();
    if (ns.empty() || peer.empty()) return "no namespace";
    if (!lab.link(ns, "v0", "10.9.0.2/24", peer, "v1", "10.9.0.1/24")) return "no link";
    if (lab.exec(ns, kKindSetup[kind]) != 0)
      return fmt::format("{}: setup failed", kKindNames[kind]);
    for (const char* name : {"hosts", "nsswitch.conf", "resolv.conf", "gai.conf", "host.conf"})
      write(file(name), "");
    write(file("dns-hosts"), dns_text);
    io.emplace(ns, file("resolv.conf"), file("hosts"), file("nsswitch.conf"));
    if (!io->entered()) return "could not enter the namespace";
    if (!io->run(bind_over(file("gai.conf"), "/etc/gai.conf")) ||
        !io->run(bind_over(file("host.conf"), "/etc/host.conf")))
      return "could not bind gai.conf and host.conf";
    silent_fd = io->run(bind_silent(kSilentServer));
    if (silent_fd < 0) return "the silent name server could not bind";
    resolver = io->run(make_resolver());
    double_server = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns, "/usr/bin/python3",
                                 std::string(TARNWICK_DOUBLES_DIR) + "/slow_name_server.py",
                                 kDoubleServer, "127.0.0.9", "--records",
                                 file("dns-hosts").string()},
        file("double.log"), true);
    // The shell has a mount namespace of its own, so it repeats the binds over the same files. The
    // && chain starts it only when all five hold.
    const std::string binds = fmt::format(
        "mount --bind {} /etc/resolv.conf && mount --bind {} /etc/hosts && "
        "mount --bind {} /etc/nsswitch.conf && mount --bind {} /etc/gai.conf && "
        "mount --bind {} /etc/host.conf && exec sh",
        file("resolv.conf").string(), file("hosts").string(), file("nsswitch.conf").string(),
        file("gai.conf").string(), file("host.conf").string());
    shell = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns, "unshare", "-m", "sh", "-c", binds},
        file("shell.log"), true);
    // Without this wait the first cases could ask before the server has bound its port.
    if (!wait_for_text(file("double.log"), "listening", 1, std::chrono::seconds(20)))
      return "the failing name server did not start";
    return "";
  }

  // getent ahosts (ahostsv4) in the shell over the same files: its addresses, each once.
  std::vector<ip::address> system_answer(const std::string& name, Family family) {
    const std::string end = fmt::format("@@end {}", ++asked);
    // Each getent is a new process and so reads the files as they are now. A name not found leaves
    // nothing before the marker.
    shell->send(fmt::format("getent {} {} 2>/dev/null; echo '{}'",
                            family == Family::kIpv4 ? "ahostsv4" : "ahosts", name, end));
    std::string text;
    for (int i = 0; i < 30000; ++i) {
      text = read_file(file("shell.log"));
      // The newline shows that the marker is complete, and keeps "@@end 1" from matching "@@end
      // 10".
      if (text.find(end + "\n", shell_read) != std::string::npos) break;
      std::this_thread::sleep_for(1ms);
    }
    const auto stop = text.find(end + "\n", shell_read);
    const std::string section =
        text.substr(shell_read, stop == std::string::npos ? 0 : stop - shell_read);
    // Moves past the marker and its newline: "@@end 1" found at 120 gives 120 + 7 + 1 = 128. After
    // a time-out it moves to the end of what was read.
    shell_read = stop == std::string::npos ? text.size() : stop + end.size() + 1;
    const std::vector<ip::address> addresses = getent_addresses(section);
    return addresses;
  }
};

// One DNS text serves every kind. A Site that fails is kept too, so what it had started is cleaned
// up with the lab.
SystemOrderLab::SystemOrderLab() {
  std::mt19937 random(20261217);
  const std::string dns_text = dns_file(random);
  for (int kind = 0; kind < kKinds && failure_.empty(); ++kind) {
    auto site = std::make_unique<Site>();
    failure_ = site->set_up(static_cast<Kind>(kind), dns_text);
    sites_.push_back(std::move(site));
  }
}

SystemOrderLab::~SystemOrderLab() = default;

// A failed set-up gives an empty list, the same as a count of 0, so check failure() first.
std::vector<OrderOutcome> SystemOrderLab::run(std::size_t count) {
  std::vector<OrderOutcome> outcomes(count);
  if (!failure_.empty()) return {};
  std::mt19937 random(1217);
  int silent_left = 2;
  std::vector<Case> cases;
  // Made before the threads start, so the table does not depend on their timing.
  for (std::size_t i = 0; i < count; ++i) cases.push_back(generate(random, i, silent_left));
  // Each namespace's cases in turn, the namespaces side by side.
  std::vector<std::thread> runs;
  // Each thread fills only its own kind's outcomes, in a vector already at full size, so no lock
  // is needed. kind is copied because the loop changes it.
  for (std::size_t kind = 0; kind < sites_.size(); ++kind) {
    runs.emplace_back([&, kind] {
      Site& site = *sites_[kind];
      for (std::size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        if (static_cast<std::size_t>(c.kind) != kind) continue;
        // All five files are written before either side is asked, and the two are asked in turn,
        // so both see the same state.
        write(site.file("hosts"), c.hosts);
        write(site.file("nsswitch.conf"), c.nsswitch);
        write(site.file("resolv.conf"), c.resolv_conf);
        write(site.file("gai.conf"), c.gai_conf);
        write(site.file("host.conf"), c.host_conf);
        OrderOutcome& outcome = outcomes[i];
        outcome.description = c.description;
        const auto answer = site.io->run(ask(*site.resolver, c.name, c.family));
        outcome.ours_found = answer.ok();
        outcome.ours = answer.addresses;
        outcome.our_error = answer.error;
        outcome.system = site.system_answer(c.name, c.family);
        // The shell's log carries no exit status, so an empty list stands for not found.
        outcome.system_found = !outcome.system.empty();
      }
    });
  }
  for (auto& run : runs) run.join();
  return outcomes;
}

}  // namespace tarnwick_test
