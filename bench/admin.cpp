// 1,000 admin list calls against the admin API double: our client (one command after the
// other on the shared client, its connection kept) against curl run once per call from a
// shell loop, as a script would call the API. Both fetch the same list. Then, in a network
// namespace whose name server never answers names beginning "never": 20 admin calls to a
// name of the hosts file while 200 calls to distinct dead names wait ("admin calls to a name
// in the hosts file answered while 200 distinct dead names are looked up: N of 20"), and the
// threads the process gained while 200 enrolments wait on dead names ("extra threads while
// 200 enrolments wait on dead names: N"). In another namespace, with an HTTPS admin double
// whose CA is added to the system's bundle in SSL_CERT_FILE: 20 admin calls through tinyproxy
// ("HTTPS admin calls answered through a CONNECT proxy: N of 20"), twelve kinds of failure at
// a proxy ("failures at a proxy named for the proxy, of 12 kinds: N"), and how long an admin call
// to a second, plain server takes alone and while 10 new HTTPS connections open ("ms an
// admin call to another server waits while 10 new HTTPS connections open: N").
// Last, in a third namespace: how many of 200 lookups of names in a 200,000-line hosts file
// took over 50 ms while 100 dead names a second were looked up; and in a fourth, how long a
// lookup takes to give up with "timeout:1 attempts:3" and a name server that never answers,
// beside the C library's resolver (getent ahosts) on the same files at the same time. And
// over 200 generated cases of hosts files, gai.conf, nsswitch.conf and name servers, how many
// answers differ from getent's in addresses or order ("address orders that differ from the
// system's resolver, of 200 generated cases: N"). And how long the control channel takes to
// open to a server whose IPv6 address is black-holed, beside curl(1) on the same name. Then
// sixteen settings of the proxy variables, against curl(1) on the same ("proxy settings read
// as curl reads them, of 16 cases: N"), and five trust stores with a part that cannot be read,
// against openssl s_client ("trust stores with an unreadable part that verify as OpenSSL does,
// of 5: N").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "admin_client/http_client.hpp"
#include "admin_commands/admin_commands.hpp"
#include "resolver/resolver.hpp"
#include "runtime/blocking_roles.hpp"
#include "runtime/clock.hpp"
#include "support/coord_server.hpp"
#include "support/delayed_path.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/proxy_oracle.hpp"
#include "support/real_proxies.hpp"
#include "support/silent_listener.hpp"
#include "support/system_order_lab.hpp"
#include "support/trust_oracle.hpp"
#include "tls/http_client.hpp"
#include "tls/websocket.hpp"
#include "tunnel_link/helper_link.hpp"

#ifndef TARNWICK_DOUBLES_DIR
#error "TARNWICK_DOUBLES_DIR must name tests/doubles"
#endif

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;

class NoShell : public tarnwick_app::ShellServices {
 public:
  tarnwick_core::Result<void> open_url(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct DeadNames {
  int answered = 0;
  int extra_threads = -1;
};

std::size_t count_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

asio::awaitable<std::optional<bool>> admin_get(std::string url, bool own_connection = false) {
  tarnwick_app::admin::AdminRequest request = tarnwick_app::admin::http_get(std::move(url));
  request.bearer = "tok-admin";
  request.limit = std::chrono::seconds(30);
  request.own_connection = own_connection;
  auto reply = co_await tarnwick_app::admin::send_admin_request(std::move(request));
  co_return reply && reply->status == 200;
}

asio::awaitable<std::optional<bool>> enrol(std::string url) {
  tarnwick_core::tls::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = "{}";
  request.timeout = std::chrono::seconds(30);
  auto client = tarnwick_core::tls::coordination_http_client();
  co_return static_cast<bool>(co_await client->send(std::move(request)));
}

// The calls beside dead names, in a namespace of their own.
DeadNames beside_dead_names() {
  DeadNames result;
  tarnwick_test::DelayedPath path;
  if (!path.failure().empty()) {
    std::fprintf(stderr, "the dead-name namespace did not come up: %s\n", path.failure().c_str());
    return result;
  }
  const std::string line = path.start(
      {"/usr/bin/python3", std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py", "--host",
       "127.0.0.1", "--port", "0", "--control-port", "0", "--exit-on-stdin-eof"});
  boost::system::error_code ec;
  const boost::json::value ready = boost::json::parse(line, ec);
  if (ec || !ready.is_object()) {
    std::fprintf(stderr, "the admin double did not start in the namespace: %s\n", line.c_str());
    return result;
  }
  const int port = static_cast<int>(ready.at("port").to_number<int>());
  const auto hosts = path.dir() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost admin.internal\n";
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf(), hosts);
  if (!io.entered()) return result;
  const auto wait_for_queries = [&path](std::string_view prefix, std::size_t wanted) {
    std::size_t asked = 0;
    for (int i = 0; i < 200 && asked < wanted; ++i) {
      for (const auto& q : path.name_server_queries()) asked += q.starts_with(prefix) ? 1 : 0;
      if (asked < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };

  std::vector<std::future<std::optional<bool>>> dead;
  for (int i = 0; i < 200; ++i)
    dead.push_back(
        io.spawn(admin_get(fmt::format("http://never-{}.test:{}/admin/users", i, port))));
  wait_for_queries("never-", 400);
  for (int i = 0; i < 20; ++i) {
    auto answer = io.spawn(admin_get(fmt::format("http://admin.internal:{}/admin/users", port)));
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) continue;
    const std::optional<bool> ok = answer.get();
    result.answered += ok && *ok ? 1 : 0;
  }

  const std::size_t before = count_threads();
  std::vector<std::future<std::optional<bool>>> enrolments;
  for (int i = 0; i < 200; ++i)
    enrolments.push_back(io.spawn(enrol(fmt::format("https://never-enrol-{}.test/enroll", i))));
  wait_for_queries("never-enrol", 400);
  result.extra_threads = static_cast<int>(count_threads()) - static_cast<int>(before);
  io.io().stop();
  return result;
}

struct BehindAProxy {
  int answered = 0;
  double alone_ms = -1;
  double beside_ms = -1;
};

// How long one admin call to `url` takes, in ms; -1 when it failed.
double timed_admin_get(tarnwick_test::NsIo& io, const std::string& url) {
  const Clock::time_point start = Clock::now();
  auto answer = io.spawn(admin_get(url));
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return -1;
  const std::optional<bool> ok = answer.get();
  return ok && *ok ? seconds_since(start) * 1e3 : -1;
}

// HTTPS admin calls through tinyproxy, and a plain call beside new HTTPS connections.
BehindAProxy behind_a_proxy() {
  BehindAProxy result;
  tarnwick_test::DelayedPath path;
  if (!path.failure().empty()) {
    std::fprintf(stderr, "the proxy namespace did not come up: %s\n", path.failure().c_str());
    return result;
  }
  const tarnwick_test::TestCa ca =
      tarnwick_test::make_test_ca((path.dir() / "tls").string(), {"localhost"});
  // The system's bundle with the server's CA added, as a company adds its own.
  const auto bundle = path.dir() / "bundle.pem";
  {
    std::ofstream out(bundle);
    out << tarnwick_test::read_file("/etc/ssl/certs/ca-certificates.crt")
        << tarnwick_test::read_file(ca.ca_file);
  }
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  const auto start_admin = [&](std::vector<std::string> tls) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py",
                                     "--port",
                                     "0",
                                     "--control-port",
                                     "0",
                                     "--exit-on-stdin-eof"};
    args.insert(args.end(), tls.begin(), tls.end());
    boost::system::error_code ec;
    const boost::json::value ready = boost::json::parse(path.start(args), ec);
    return ec || !ready.is_object() ? 0 : static_cast<int>(ready.at("port").to_number<int>());
  };
  const int secure = start_admin({"--cert", ca.cert_file, "--key", ca.key_file});
  const int plain = start_admin({});
  const auto proxy = tarnwick_test::RealProxy::tinyproxy(path.ns(), path.dir(), 3128, {secure});
  if (secure == 0 || plain == 0 || !proxy->failure().empty()) {
    std::fprintf(stderr, "the proxy namespace's servers did not start: %s\n",
                 proxy->failure().c_str());
    return result;
  }
  const auto hosts = path.dir() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf(), hosts);
  if (!io.entered()) return result;
  const std::string secure_url = fmt::format("https://localhost:{}/admin/users", secure);
  const std::string plain_url = fmt::format("http://localhost:{}/admin/users", plain);

  ::setenv("https_proxy", "http://127.0.0.1:3128", 1);
  for (int i = 0; i < 20; ++i) {
    auto answer = io.spawn(admin_get(secure_url));
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) continue;
    const std::optional<bool> ok = answer.get();
    result.answered += ok && *ok ? 1 : 0;
  }
  ::unsetenv("https_proxy");

  // Both servers' connections made once, so that only the new ones below are new.
  (void)timed_admin_get(io, secure_url);
  (void)timed_admin_get(io, plain_url);
  std::vector<double> alone, beside;
  for (int round = 0; round < 5; ++round) {
    alone.push_back(timed_admin_get(io, plain_url));
    std::vector<std::future<std::optional<bool>>> connections;
    for (int i = 0; i < 10; ++i) connections.push_back(io.spawn(admin_get(secure_url, true)));
    beside.push_back(timed_admin_get(io, plain_url));
    for (auto& c : connections) c.wait_for(std::chrono::seconds(30));
  }
  std::sort(alone.begin(), alone.end());
  std::sort(beside.begin(), beside.end());
  result.alone_ms = alone[alone.size() / 2];
  result.beside_ms = beside[beside.size() / 2];
  io.io().stop();
  return result;
}

// The error text of one admin call to `url` (empty when it answered).
asio::awaitable<std::optional<std::string>> admin_error(std::string url) {
  tarnwick_app::admin::AdminRequest request = tarnwick_app::admin::http_get(std::move(url));
  request.limit = std::chrono::milliseconds(1500);
  auto reply = co_await tarnwick_app::admin::send_admin_request(std::move(request));
  co_return reply ? std::string() : reply.error();
}

// Twelve kinds of failure at a proxy (Debian's tinyproxy asking for credentials and filtering,
// a silent proxy, one that reads and closes, an HTTPS proxy of an unknown CA), each once for
// an admin call: how many texts name the proxy, without markup or the proxy's password.
int proxy_failures_named() {
  tarnwick_test::DelayedPath path;
  if (!path.failure().empty()) return 0;
  // The system's own store: the unknown CA is unknown to it.
  ::unsetenv("SSL_CERT_FILE");
  const std::string password = "s3cret-pw";
  std::ofstream(path.dir() / "filter") << "blocked.test\n";
  const auto guarded =
      tarnwick_test::RealProxy::tinyproxy(path.ns(), path.dir(), 3129, {8},
                                          fmt::format("BasicAuth alice {}\nFilter \"{}\"\n",
                                                      password, (path.dir() / "filter").string()));
  const auto ca = tarnwick_test::make_test_ca((path.dir() / "unknown").string(), {"127.0.0.1"});
  const auto tls = tarnwick_test::RealProxy::tls_front(path.ns(), path.dir(), 3443, 3129,
                                                       ca.cert_file, ca.key_file);
  const auto closing = tarnwick_test::RealProxy::closing(path.ns(), path.dir(), 3130);
  for (const auto* proxy : {guarded.get(), tls.get(), closing.get()}) {
    if (!proxy->failure().empty()) {
      std::fprintf(stderr, "a proxy did not start: %s\n", proxy->failure().c_str());
      return 0;
    }
  }
  const auto hosts = path.dir() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf(), hosts);
  if (!io.entered()) return 0;
  // Takes connections and never answers.
  const auto make_silent = []() -> asio::awaitable<std::shared_ptr<tarnwick_test::SilentListener>> {
    co_return std::make_shared<tarnwick_test::SilentListener>(
        tarnwick_test::SilentListener::Mode::accepts);
  };
  const auto silent = io.run(make_silent());
  const std::string mute = fmt::format("http://127.0.0.1:{}", silent->port());
  const std::string with = fmt::format("http://alice:{}@127.0.0.1:3129", password);
  const std::string wrong = "http://alice:wrong@127.0.0.1:3129";
  const std::string bare = "http://127.0.0.1:3129";
  const struct {
    std::string proxy, url;
  } kinds[] = {
      {"http://127.0.0.1:3999", "https://localhost:8/"},  // nothing listens on 3999
      {with, "https://localhost:9/"},                     // a port it does not tunnel to
      {with, "https://localhost:8/"},                     // a server down behind it
      {bare, "https://localhost:8/"},                     // no credentials
      {wrong, "https://localhost:8/"},                    // wrong credentials
      {bare, "http://localhost:8/"},
      {wrong, "http://localhost:8/"},
      {with, "http://blocked.test/"},  // a filtered host
      {with, "http://localhost:8/"},
      {mute, "http://localhost:8/"},                       // never answers
      {"http://127.0.0.1:3130", "http://localhost:8/"},    // reads and closes
      {"https://127.0.0.1:3443", "https://localhost:8/"},  // an unknown CA
  };
  int named = 0;
  for (const auto& kind : kinds) {
    ::setenv("all_proxy", kind.proxy.c_str(), 1);
    auto answer = io.spawn(admin_error(kind.url));
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) continue;
    const std::string text = answer.get().value_or("");
    const std::string at =
        kind.proxy.substr(kind.proxy.rfind('@') == std::string::npos ? kind.proxy.find("//") + 2
                                                                     : kind.proxy.rfind('@') + 1);
    const bool ok = text.find("proxy at " + at) != std::string::npos &&
                    text.find('<') == std::string::npos && text.find(password) == std::string::npos;
    if (!ok) std::fprintf(stderr, "not named for the proxy: %s\n", text.c_str());
    named += ok ? 1 : 0;
  }
  ::unsetenv("all_proxy");
  io.io().stop();
  return named;
}

// Sixteen settings of the proxy variables, each given to curl(1) and to the program for a
// request to a local listener: how many requests went where curl's went (through the proxy,
// direct, or refused with the variable named).
int proxy_settings_as_curl() {
  tarnwick_test::RouteListeners listeners;
  if (!listeners.ready()) return 0;
  int same = 0;
  for (const tarnwick_test::ProxyCase& c : tarnwick_test::proxy_cases()) {
    const tarnwick_test::Route curls = tarnwick_test::curl_route(c, listeners);
    std::string text;
    const tarnwick_test::Route ours = tarnwick_test::program_route(c, listeners, text);
    if (ours != curls) {
      std::fprintf(stderr, "%s: curl %s, tarnwick %s (%s)\n", c.what,
                   tarnwick_test::route_name(curls), tarnwick_test::route_name(ours), text.c_str());
    }
    same += ours == curls ? 1 : 0;
  }
  return same;
}

// The five trust stores with a part that cannot be read beside a good one: how many verify
// the server with the program and with openssl s_client alike.
int trust_stores_as_openssl(const fs::path& dir) {
  tarnwick_test::TrustLab lab(dir / "trust");
  if (!lab.failure().empty()) {
    std::fprintf(stderr, "the trust store lab did not start: %s\n", lab.failure().c_str());
    return 0;
  }
  int same = 0;
  for (const tarnwick_test::TrustCase& c : lab.verifying_cases()) {
    const tarnwick_test::TrustOutcome got = lab.run(c);
    const bool ok = got.failure.empty() && got.program_verified && got.openssl_verified;
    if (!ok) {
      std::fprintf(stderr, "%s: tarnwick %d, openssl %d %s\n", c.what, got.program_verified,
                   got.openssl_verified, got.failure.c_str());
    }
    same += ok ? 1 : 0;
  }
  return same;
}

asio::awaitable<std::unique_ptr<tarnwick_core::resolver::Resolver>> make_resolver() {
  co_return std::make_unique<tarnwick_core::resolver::Resolver>();
}

asio::awaitable<double> timed_lookup(tarnwick_core::resolver::Resolver& resolver, std::string name,
                                     std::chrono::milliseconds limit) {
  const Clock::time_point asked = Clock::now();
  const auto answer = co_await resolver.look_up(std::move(name), limit);
  // A failed lookup counts as a slow one.
  co_return answer.ok() ? seconds_since(asked) : 1e9;
}

// Lookups of names in a block list's size of hosts file, one every 10 ms beside a dead name
// every 10 ms, on a resolver of their own: how many took over 50 ms (-1: no namespace).
int slow_hosts_file_lookups() {
  constexpr int kLines = 200000;
  constexpr int kLookups = 200;
  tarnwick_test::DelayedPath path;
  if (!path.failure().empty()) return -1;
  const auto hosts = path.dir() / "hosts-big";
  {
    std::ofstream out(hosts);
    for (int i = 0; i < kLines; ++i) out << fmt::format("0.0.0.0 ads-{}.block.test\n", i);
  }
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf(), hosts);
  if (!io.entered()) return -1;
  auto resolver = io.spawn(make_resolver()).get();
  std::vector<std::future<double>> dead;
  std::vector<std::future<double>> listed;
  for (int i = 0; i < kLookups; ++i) {
    dead.push_back(io.spawn(
        timed_lookup(*resolver, fmt::format("never-big-{}.test", i), std::chrono::seconds(20))));
    listed.push_back(io.spawn(timed_lookup(
        *resolver, fmt::format("ads-{}.block.test", (i * 997) % kLines), std::chrono::seconds(5))));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int slow = 0;
  for (auto& f : listed) slow += f.get() > 0.05 ? 1 : 0;
  // The dead lookups end with the resolver.
  resolver.reset();
  for (auto& f : dead) (void)f.wait_for(std::chrono::seconds(30));
  return slow;
}

struct GiveUp {
  double ours = -1;
  double system = -1;
};

// A lookup of a dead name with "options timeout:1 attempts:3", ours and getent's side by side.
GiveUp seconds_to_give_up() {
  GiveUp result;
  tarnwick_test::DelayedPath path;
  if (!path.failure().empty()) return result;
  const auto conf = path.dir() / "resolv-give-up.conf";
  const auto hosts = path.dir() / "hosts";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:3\n";
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  tarnwick_test::NsIo io(path.ns(), conf, hosts);
  if (!io.entered()) return result;
  auto resolver = io.spawn(make_resolver()).get();
  const std::string command = fmt::format(
      "ip netns exec {} unshare -m sh -c 'mount --bind {} /etc/resolv.conf && mount --bind {} "
      "/etc/hosts && exec getent ahosts never-give-up-system.test' >/dev/null",
      path.ns(), conf.string(), hosts.string());
  auto system = std::async(std::launch::async, [&command] {
    const Clock::time_point started = Clock::now();
    (void)tarnwick_test::sh(command);
    return seconds_since(started);
  });
  const Clock::time_point asked = Clock::now();
  const auto answer = io.spawn(resolver->look_up("never-give-up.test", std::chrono::seconds(60)));
  (void)answer.wait_for(std::chrono::seconds(90));
  result.ours = seconds_since(asked);
  result.system = system.get();
  return result;
}

// The control channel opened to a server whose IPv6 address is black-holed (an nft rule of
// the namespace drops every packet to ::1; the name is ::1 and 127.0.0.1 in the hosts file),
// beside curl(1) fetching the same URL with the same hosts file: medians of 5, in ms. Run by
// a process of its own (kBlackHoledRun), whose name lookups start in that namespace.
constexpr std::string_view kBlackHoledRun = "--black-holed-ipv6";

asio::awaitable<bool> open_control_channel(std::string url) {
  auto target = tarnwick_core::tls::parse_websocket_url(url);
  if (!target) co_return false;
  tarnwick_core::tls::ConnectRequest request;
  request.target = std::move(*target);
  request.authorization = "Bearer tok-a";
  request.clock = &tarnwick_core::runtime::system_clock();
  request.step_deadline = std::chrono::seconds(10);
  auto connected = co_await tarnwick_core::tls::connect_websocket(std::move(request));
  co_return std::holds_alternative<std::unique_ptr<tarnwick_core::tls::WebSocket>>(connected);
}

int black_holed_run() {
  tarnwick_test::NetnsLab lab;
  const std::string ns = lab.add();
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-bench-v6-{}", getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n::1 both.test\n127.0.0.1 both.test\n";
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n";
  std::ofstream(dir / "nsswitch.conf") << "hosts: files\n";
  std::ofstream(dir / "drop.nft")
      << "table inet twbench {\n  chain input {\n    type filter hook input priority 0;\n"
         "    ip6 daddr ::1 meta l4proto tcp drop\n  }\n}\n";
  if (ns.empty() || lab.exec(ns, "nft -f " + (dir / "drop.nft").string()) != 0) return 1;
  tarnwick_test::CoordServer::Options options;
  options.devices_json = R"([{"name":"a","token":"tok-a","auth":"accept","ping":"never"}])";
  options.work_dir = dir.string();
  options.netns = ns;
  options.host = "127.0.0.1";
  tarnwick_test::CoordServer server(options);
  const std::string url = fmt::format("ws://both.test:{}/ws?listen_port=0", server.ws_port());
  std::vector<double> ours, curls;
  {
    tarnwick_test::NsIo io(ns, dir / "resolv.conf", dir / "hosts", dir / "nsswitch.conf");
    if (!io.entered()) return 1;
    for (int i = 0; i < 5; ++i) {
      const Clock::time_point start = Clock::now();
      if (!io.run(open_control_channel(url))) return 1;
      ours.push_back(seconds_since(start) * 1e3);
    }
  }
  const std::string curl = fmt::format(
      "ip netns exec {} unshare -m sh -c 'mount --bind {} /etc/hosts && exec curl -s -o "
      "/dev/null -w %{{time_total}} http://both.test:{}/ws'",
      ns, (dir / "hosts").string(), server.ws_port());
  for (int i = 0; i < 5; ++i) curls.push_back(std::stod(tarnwick_test::capture(curl)) * 1e3);
  fs::remove_all(dir);
  std::sort(ours.begin(), ours.end());
  std::sort(curls.begin(), curls.end());
  std::printf("%.0f %.0f\n", ours[2], curls[2]);
  return 0;
}

// {ours, curl's} in ms, or -1s.
std::pair<double, double> black_holed_ipv6() {
  std::pair<double, double> ms{-1, -1};
  const std::string out = tarnwick_test::capture(
      fmt::format("{} {}", fs::read_symlink("/proc/self/exe").string(), kBlackHoledRun));
  if (std::sscanf(out.c_str(), "%lf %lf", &ms.first, &ms.second) != 2) ms = {-1, -1};
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == kBlackHoledRun) return black_holed_run();
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-bench-admin-{}", getpid());
  fs::create_directories(dir);
  const fs::path log = dir / "admin_server.log";
  tarnwick_test::Child server(
      {"/usr/bin/python3", std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py"}, log);
  if (!tarnwick_test::wait_for_text(log, "server_url")) {
    std::fprintf(stderr, "the admin double did not start\n");
    return 1;
  }
  const std::string ready = tarnwick_test::read_file(log);
  const std::string url = boost::json::value_to<std::string>(
      boost::json::parse(ready.substr(0, ready.find('\n'))).at("server_url"));

  const tarnwick_app::CommandEntry* list = nullptr;
  for (const auto& e : tarnwick_app::admin_commands()) {
    if (e.name == "admin_list_users") list = &e;
  }
  asio::io_context ioc;
  tarnwick_core::runtime::BlockingRoles pools;
  NoShell shell;
  // The admin commands never reach the tunnel helper.
  tarnwick_core::tunnel_link::HelperLink no_helper(ioc.get_executor(), [] {
    return tarnwick_core::Result<tarnwick_core::tunnel_link::HelperChild>(
        tarnwick_core::fail("no tunnel helper here"));
  });
  tarnwick_app::CommandContext ctx{no_helper, pools, dir, shell};
  const std::string args = fmt::format(R"({{"serverUrl":"{}","token":"tok-admin"}})", url);

  int failures = 0;
  std::size_t bytes = 0;
  const Clock::time_point ours_start = Clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCalls; ++i) {
          tarnwick_app::CommandResult r = co_await list->handler(ctx, args);
          if (r) {
            bytes = r->size();
          } else {
            ++failures;
          }
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  const double ours = seconds_since(ours_start);

  const std::string loop = fmt::format(
      "for i in $(seq {}); do curl -sf -o /dev/null -H 'Authorization: Bearer tok-admin' "
      "'{}/admin/users' || exit 1; done",
      kCalls, url);
  const Clock::time_point curl_start = Clock::now();
  const int curl_rc = tarnwick_test::sh(loop);
  const double theirs = seconds_since(curl_start);
  const DeadNames dead = beside_dead_names();
  const BehindAProxy behind = behind_a_proxy();
  const int proxy_named = proxy_failures_named();
  const int slow_hosts = slow_hosts_file_lookups();
  const GiveUp give_up = seconds_to_give_up();
  int orders_differ = -1;
  {
    tarnwick_test::SystemOrderLab orders;
    if (orders.failure().empty()) {
      const auto outcomes = orders.run(200);
      orders_differ = static_cast<int>(
          std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return !o.same(); }));
    }
  }
  const auto [control_ms, curl_ms] = black_holed_ipv6();
  const int proxy_settings = proxy_settings_as_curl();
  const int trust_stores = trust_stores_as_openssl(dir);
  fs::remove_all(dir);

  if (failures != 0 || curl_rc != 0) {
    std::fprintf(stderr, "failed calls: tarnwick %d, curl loop exit %d\n", failures, curl_rc);
    return 1;
  }
  std::printf(
      "admin calls to a name in the hosts file answered while 200 distinct dead names are looked "
      "up: %d of 20\n",
      dead.answered);
  std::printf("extra threads while 200 enrolments wait on dead names: %d\n", dead.extra_threads);
  std::printf("HTTPS admin calls answered through a CONNECT proxy: %d of 20\n", behind.answered);
  std::printf("failures at a proxy named for the proxy, of 12 kinds: %d\n", proxy_named);
  std::printf(
      "ms an admin call to another server waits while 10 new HTTPS connections open: %.0f\n",
      behind.beside_ms);
  std::printf(
      "admin call to another server (median of 5): %.1f ms alone, %.1f ms beside 10 new "
      "HTTPS connections\n",
      behind.alone_ms, behind.beside_ms);
  std::printf(
      "hosts-file lookups over 50 ms while 100 dead names a second are looked up, with a "
      "200,000-line hosts file: %d of 200\n",
      slow_hosts);
  std::printf(
      "seconds to give up with timeout:1 attempts:3 and one dead name server, the system's "
      "resolver beside: %.1f / %.1f\n",
      give_up.ours, give_up.system);
  std::printf("address orders that differ from the system's resolver, of 200 generated cases: %d\n",
              orders_differ);
  std::printf(
      "ms to open the control channel to a server whose IPv6 address is black-holed, curl "
      "beside: %.0f / %.0f\n",
      control_ms, curl_ms);
  std::printf("proxy settings read as curl reads them, of %zu cases: %d\n",
              tarnwick_test::proxy_cases().size(), proxy_settings);
  std::printf("trust stores with an unreadable part that verify as OpenSSL does, of 5: %d\n",
              trust_stores);
  std::printf("%-12s %8s %12s\n", "client", "calls", "time");
  std::printf("%-12s %8d %10.3f s  (%.0f us per call, %zu bytes of JSON each)\n", "tarnwick",
              kCalls, ours, ours * 1e6 / kCalls, bytes);
  std::printf("%-12s %8d %10.3f s  (%.0f us per call)\n", "curl-loop", kCalls, theirs,
              theirs * 1e6 / kCalls);
  std::printf("ratio time curl-loop/tarnwick: %.1f\n", theirs / ours);
  return 0;
}
