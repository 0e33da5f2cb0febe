// The service gateway side by side with nginx on loopback. HTTP: wrk through our HTTP
// listener, through nginx as a reverse proxy, and straight to the resource (an nginx that
// answers a fixed body), each relaying with a new connection per request as both proxies do
// by default; wrk keeps its connections, then opens one per request. Raw TCP: one iperf3 stream
// through our TCP relay against the same stream straight to its server; raw UDP: iperf3 offering
// 300 Mbit/s through our UDP relay and straight, with the share lost. Then both proxies under a
// descriptor attack: 1,100 slow clients at the HTTP listener and 600 idle connections at a relay,
// held by tests/tools/conn_flood.py, while a visitor asks 20 times ("served during descriptor
// attack: N of 20"); both run with the usual soft limit of 1024 open files. Then ours under 600
// slow uploads that carry the secret, half from the visitor's own address ("served during a
// slow-upload attack"), and with the HTTP, TLS pass-through and three raw TCP listeners all
// flooded at a hard limit of 1024 ("served with every listener full"), and a resource named in
// /etc/hosts while 200 visitors wait on a name that never resolves, in a network namespace
// of its own ("served by name while 200 visitors wait on a dead name"), and while 100
// distinct dead names are visited ("served by name while 100 distinct dead names are
// visited"), and visitors of dead names who leave: 400 who close after 200 ms at ours and at
// nginx beside it ("connections still open 2 s after ..."), and 64 at a time who ask and leave
// after 50 ms at a hard limit of 1024 while a visitor asks for a live name ("visitors of a live
// name served while ..."). Three uploads of a GiB each pass through the gateway at once, with the
// process's peak memory meanwhile, and so do four visitors that send a bad chunk and then bytes at
// full speed. Last line: the requests-per-second ratio of ours to nginx. Needs nginx, wrk, curl,
// iperf3.
//
// Like with like: both proxies get the same two CPUs (nginx's two workers; our two event
// loops, which serve the connections, and the runtime threads, which accept them), and wrk and the
// resource run on the others, so neither proxy competes with the load generator. The two proxies
// are measured in turns, ROUNDS times, and each one's best run counts: the machine is shared and a
// neighbour's burst should not decide the ratio. The CPU time each proxy spent per request is
// printed too; it moves less with the load of the machine than the rate does.
//
//   bench_gateway [SECONDS [ROUNDS]]   (per wrk run, default 5; default 3 rounds)
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "resolver/resolver.hpp"
#include "reverse_proxy/sockets.hpp"
#include "reverse_proxy/state.hpp"
#include "runtime/io_thread.hpp"
#include "support/netns_lab.hpp"
#include "support/peak_memory.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_test::capture;
using tarnwick_test::Child;
using tarnwick_test::peak_memory;
using tarnwick_test::reset_peak_memory;

constexpr int kThreads = 2;  // our runtime threads and event loops, each nginx's workers

// The CPUs this process may use, split into two for the proxies and the rest for wrk and
// the resource. Fewer than four: no split (both lists empty), and the output says so.
struct CpuPlan {
  std::vector<int> proxy;
  std::vector<int> rest;
};

CpuPlan plan_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
  }
  if (cpus.size() < 4) return {};
  CpuPlan plan;
  plan.proxy.assign(cpus.end() - kThreads, cpus.end());
  plan.rest.assign(cpus.begin(), cpus.end() - kThreads);
  return plan;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string out;
  for (int cpu : cpus) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  return out;
}

// `argv` run on `cpus` (as it stands when the list is empty).
std::vector<std::string> on_cpus(const std::vector<int>& cpus, std::vector<std::string> argv) {
  if (!cpus.empty()) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpu_list(cpus)});
  return argv;
}

// The fields of /proc/PID/stat from the third (state) on; empty when the process is gone.
std::vector<std::string> stat_fields(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name before them may hold spaces and parentheses: it ends at the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// CPU seconds (user and system) the given processes have used so far.
double process_cpu_seconds(const std::vector<int>& pids) {
  double ticks = 0;
  for (int pid : pids) {
    const auto fields = stat_fields(std::to_string(pid));
    // utime and stime are fields 14 and 15.
    if (fields.size() > 12) ticks += std::stod(fields[11]) + std::stod(fields[12]);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The worker processes of the nginx whose master is `master`.
std::vector<int> nginx_workers(int master) {
  std::vector<int> workers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // The parent is field 4.
    const auto fields = stat_fields(name);
    if (fields.size() > 1 && fields[1] == std::to_string(master)) {
      workers.push_back(std::stoi(name));
    }
  }
  return workers;
}

// CPU seconds this process's threads other than the calling one have used so far: the
// gateway's (its event loops and the runtime threads that accept), while this one waits
// for wrk.
double gateway_cpu_seconds() {
  const auto seconds = [](clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  return seconds(CLOCK_PROCESS_CPUTIME_ID) - seconds(CLOCK_THREAD_CPUTIME_ID);
}

// A port nobody listens on now, and none this run has handed out before: a port let go of
// comes back from the system soon, and two servers given the same one would clash.
std::uint16_t free_port() {
  static std::set<std::uint16_t> given;
  for (;;) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = a.local_endpoint().port();
    if (given.insert(port).second) return port;
  }
}

// A port below the system's range for outgoing connections that no socket holds now: a relay
// binds all addresses of its port, which fails while any connection of the floods, from any
// loopback address, has it as its own local port.
std::uint16_t quiet_port() {
  static std::uint16_t next = static_cast<std::uint16_t>(20000 + ::getpid() % 8000);
  for (;;) {
    const std::uint16_t port = next++;
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.bind({asio::ip::address_v4::any(), port}, ec);
    if (!ec) return port;
  }
}

bool listening(std::uint16_t port) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// Whether some socket holds the port: probing the relay's port by connecting would send a
// connection through to the sink.
bool port_taken(std::uint16_t port) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  a.bind({asio::ip::address_v4::any(), port}, ec);
  return ec == asio::error::address_in_use;
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An nginx of its own in `dir` with `servers` as its http block's servers, inside the network
// namespace `ns` when one is named.
std::unique_ptr<Child> start_nginx(const std::filesystem::path& dir, const std::string& servers,
                                   const std::vector<int>& cpus, const std::string& ns = {}) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "user root;\nworker_processes {0};\npid {1}/nginx.pid;\nerror_log {1}/error.log;\n"
      "events {{ worker_connections 4096; }}\n"
      "http {{\n access_log off;\n client_body_temp_path {1}/body;\n proxy_temp_path {1}/proxy;\n"
      " fastcgi_temp_path {1}/fastcgi;\n uwsgi_temp_path {1}/uwsgi;\n scgi_temp_path {1}/scgi;\n"
      "{2}\n}}\n",
      kThreads, dir.string(), servers);
  std::vector<std::string> argv =
      on_cpus(cpus, {"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(),
                     "-g", "daemon off;"});
  if (!ns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
  return std::make_unique<Child>(argv, dir / "nginx.out");
}

// Requests per second of one wrk run.
double wrk_rps(const std::string& url, const std::string& headers, int seconds,
               const std::vector<int>& cpus) {
  const std::string taskset = cpus.empty() ? "" : fmt::format("taskset -c {} ", cpu_list(cpus));
  const std::string out =
      capture(fmt::format("{}wrk -t2 -c64 -d{}s {} '{}' 2>&1", taskset, seconds, headers, url));
  const auto at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
    return 0;
  }
  const auto non2xx = out.find("Non-2xx");
  if (non2xx != std::string::npos) std::fprintf(stderr, "wrk saw errors:\n%s\n", out.c_str());
  return std::atof(out.c_str() + at + 13);
}

// One iperf3 client run against 127.0.0.1:port on `cpus`, as JSON.
std::string iperf3(std::uint16_t port, const std::string& options, int seconds,
                   const std::vector<int>& cpus) {
  const std::string taskset = cpus.empty() ? "" : fmt::format("taskset -c {} ", cpu_list(cpus));
  return capture(
      fmt::format("{}iperf3 -c 127.0.0.1 -p {} -t {} {} -J 2>&1", taskset, port, seconds, options));
}

// The number after `"key":` that follows `after` in the summary of iperf3's JSON; -1 when
// missing.
double json_number(const std::string& json, const std::string& after, const std::string& key) {
  const auto end = json.find("\"end\":");
  if (end == std::string::npos) return -1;
  const auto from = json.find(fmt::format("\"{}\"", after), end);
  if (from == std::string::npos) return -1;
  const auto at = json.find(fmt::format("\"{}\":", key), from);
  if (at == std::string::npos) return -1;
  return std::atof(json.c_str() + at + key.size() + 3);
}

// Bits per second one TCP stream carried to the receiver.
double tcp_stream_bps(std::uint16_t port, int seconds, const std::vector<int>& cpus) {
  const std::string out = iperf3(port, "", seconds, cpus);
  const double bps = json_number(out, "sum_received", "bits_per_second");
  if (bps < 0) std::fprintf(stderr, "iperf3 failed:\n%s\n", out.c_str());
  return std::max(bps, 0.0);
}

struct UdpRun {
  double bps = 0;
  double lost_percent = 100;
};

// A UDP stream offered at 300 Mbit/s: what arrived and the share lost.
UdpRun udp_stream(std::uint16_t port, int seconds, const std::vector<int>& cpus) {
  const std::string out = iperf3(port, "-u -b 300M", seconds, cpus);
  UdpRun run;
  run.bps = json_number(out, "sum", "bits_per_second");
  run.lost_percent = json_number(out, "sum", "lost_percent");
  if (run.bps < 0 || run.lost_percent < 0) {
    std::fprintf(stderr, "iperf3 failed:\n%s\n", out.c_str());
    return {};
  }
  return run;
}

// ---- Large uploads: what the process holding the gateway peaks at while they pass.

// POSTs `bytes` zero bytes with their length to 127.0.0.1:port with `headers` (lines ending in
// CRLF); the answer's status, 0 when none came.
unsigned upload(std::uint16_t port, const std::string& headers, std::uint64_t bytes) {
  try {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), port});
    asio::write(s, asio::buffer(fmt::format("POST /upload HTTP/1.1\r\n{}Content-Length: {}\r\n"
                                            "Connection: close\r\n\r\n",
                                            headers, bytes)));
    const std::vector<char> zeros(1 << 20, 0);
    for (std::uint64_t sent = 0; sent < bytes;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), bytes - sent));
      asio::write(s, asio::buffer(zeros.data(), n));
      sent += n;
    }
    std::string answer;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    return answer.starts_with("HTTP/1.1 ") ? static_cast<unsigned>(std::atoi(answer.c_str() + 9))
                                           : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload failed: %s\n", e.what());
    return 0;
  }
}

// Three uploads of a GiB each at once through the gateway: this process's peak resident
// memory meanwhile, in MiB (the gateway runs in it), and how many got 200.
struct UploadRun {
  double peak_mib = 0;
  int ok = 0;
};

UploadRun three_large_uploads(std::uint16_t port, const std::string& headers) {
  reset_peak_memory();
  std::vector<std::future<unsigned>> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(std::async(std::launch::async, upload, port, headers, 1ULL << 30));
  }
  UploadRun run;
  for (auto& u : uploads) run.ok += u.get() == 200;
  run.peak_mib = static_cast<double>(peak_memory()) / (1 << 20);
  return run;
}

// Four visitors at once POST a chunked body whose first size line is "-1" and then send bytes
// as fast as they go, up to 256 MiB each, until the gateway cuts them off: this process's peak
// resident memory meanwhile, in MiB.
double bad_chunk_peak_mib(std::uint16_t port, const std::string& headers) {
  reset_peak_memory();
  const auto send_bad_chunk = [&] {
    try {
      asio::io_context ioc;
      asio::ip::tcp::socket s(ioc);
      s.connect({asio::ip::address_v4::loopback(), port});
      asio::write(
          s, asio::buffer(fmt::format(
                 "POST /upload HTTP/1.1\r\n{}Transfer-Encoding: chunked\r\n\r\n-1\r\n", headers)));
      const std::vector<char> junk(1 << 20, 'x');
      boost::system::error_code ec;
      for (std::uint64_t sent = 0; sent < (256ULL << 20) && !ec;) {
        sent += asio::write(s, asio::buffer(junk), ec);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bad chunk sender failed: %s\n", e.what());
    }
  };
  std::vector<std::future<void>> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(std::async(std::launch::async, send_bad_chunk));
  for (auto& sender : senders) sender.get();
  return static_cast<double>(peak_memory()) / (1 << 20);
}

// ---- Hop-by-hop fields: what of a visitor's own hop reaches the resource through a proxy.

// A resource that takes one request at a time and keeps its head.
class HeadCatcher {
 public:
  HeadCatcher() : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The head of the next request, read within 10 s (empty when none came), its body read and
  // a short answer sent.
  std::string next_head() {
    pollfd ready{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return {};
    boost::system::error_code ec;
    asio::ip::tcp::socket s = acceptor_.accept(ec);
    if (ec) return {};
    const timeval limit{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    const auto end = asio::read_until(s, asio::dynamic_buffer(got), "\r\n\r\n", ec);
    if (ec) return {};
    std::string head = got.substr(0, end);
    got.erase(0, end);
    // Whichever framing the proxy chose: both proxies send a small body with its length, and
    // one that went on chunked ends with its last chunk.
    const std::size_t length_at = lowered(head).find("\r\ncontent-length:");
    if (length_at != std::string::npos) {
      const std::size_t length = std::strtoul(head.c_str() + length_at + 17, nullptr, 10);
      if (got.size() < length)
        asio::read(s, asio::dynamic_buffer(got), asio::transfer_exactly(length - got.size()), ec);
    } else if (lowered(head).find("\r\ntransfer-encoding:") != std::string::npos) {
      asio::read_until(s, asio::dynamic_buffer(got), "0\r\n\r\n", ec);
    }
    asio::write(s,
                asio::buffer(std::string_view(
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")),
                ec);
    return head;
  }

  static std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
};

// The visitor's fields that belong to its hop to the proxy, and the one field its Connection
// names besides them.
constexpr std::string_view kHopByHopRequest =
    "Connection: keep-alive, X-Hop, Upgrade\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
    "Upgrade: websocket\r\nX-Hop: 1\r\nProxy-Connection: keep-alive\r\n"
    "Transfer-Encoding: chunked\r\n";

// A chunked POST carrying kHopByHopRequest and `headers` (lines ending in CRLF) through the
// proxy at 127.0.0.1:port to `resource`: how many of those fields reach the resource, a
// Connection field counted when it is not the only one (a proxy sends its own); -1 when no
// request arrived.
int hop_by_hop_fields_reaching(std::uint16_t port, HeadCatcher& resource,
                               const std::string& headers) {
  auto head = std::async(std::launch::async, [&] { return resource.next_head(); });
  try {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), port});
    const timeval limit{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(s, asio::buffer(fmt::format("POST /hop HTTP/1.1\r\n{}{}\r\n4\r\nabcd\r\n0\r\n\r\n",
                                            headers, kHopByHopRequest)));
    // The answer's head is enough: the proxy has had the resource's answer by then.
    std::string answer;
    boost::system::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the hop-by-hop request failed: %s\n", e.what());
  }
  const std::string seen = HeadCatcher::lowered(head.get());
  if (seen.empty()) return -1;
  int fields = 0, connections = 0;
  std::istringstream lines(seen);
  std::string line;
  std::getline(lines, line);  // the request line
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(':'));
    if (name == "connection") ++connections;
    for (const char* hop :
         {"keep-alive", "te", "upgrade", "proxy-connection", "transfer-encoding", "x-hop"}) {
      fields += name == hop;
    }
  }
  return fields + std::max(connections - 1, 0);
}

// ---- Descriptor attack: the listener and a relay flooded while a visitor asks.

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A flood of `connections` from the loopback addresses 127.0.<net>.2 and on, held by
// conn_flood.py ("slow": a header byte every 2 s; "idle": nothing).
std::unique_ptr<Child> start_flood(const std::filesystem::path& log, std::uint16_t port,
                                   int connections, const char* mode, int net, int sources) {
  std::vector<std::string> argv{"/usr/bin/python3", TARNWICK_CONN_FLOOD, std::to_string(port),
                                std::to_string(connections), mode};
  for (int i = 0; i < sources; ++i) argv.push_back(fmt::format("127.0.{}.{}", net, i + 2));
  auto flood = std::make_unique<Child>(argv, log);
  if (!tarnwick_test::wait_for_text(log, "opened", 1, std::chrono::seconds(180))) {
    std::fprintf(stderr, "the flood did not get going:\n%s\n",
                 tarnwick_test::read_file(log).c_str());
  }
  return flood;
}

struct Visits {
  int served = 0;
  double median_ms = 0;
};

// 20 requests one after the other, each allowed 5 s; from inside the network namespace `ns`
// when one is named, entered once for all 20.
Visits visit_20_times(const std::string& url, const std::string& headers,
                      const std::string& ns = {}) {
  const std::string curl = fmt::format(
      "curl -s -o /dev/null -w '%{{http_code}} %{{time_total}}\\n' --max-time 5 {} '{}'", headers,
      url);
  std::string out;
  if (ns.empty()) {
    for (int i = 0; i < 20; ++i) out += capture(curl);
  } else {
    out = capture(fmt::format(
        "ip netns exec {} sh <<'VISITS'\nfor i in $(seq 20); do {}; done\nVISITS\n", ns, curl));
  }
  Visits visits;
  std::vector<double> times;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    int code = 0;
    double seconds = 0;
    in >> code >> seconds;
    if (code != 200) continue;
    ++visits.served;
    times.push_back(seconds * 1000);
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    visits.median_ms = times[times.size() / 2];
  }
  return visits;
}

// ---- A dead name: a resource named in /etc/hosts asked for 20 times while 200 visitors wait
// on a resource whose name server never answers. In a network namespace of its own, where a
// thread of this process, with its own /etc/resolv.conf and /etc/hosts, runs a gateway and
// starts its connections' loops (their threads, and the lookups' they start, see the same
// files); the name server is a socket there that takes queries and never answers.

// The visitors of dead names: each sends its request's head (the i-th of `heads`, the last
// for the rest) and waits.
asio::awaitable<std::vector<asio::ip::tcp::socket>> visit_dead_name(std::uint16_t port,
                                                                    std::vector<std::string> heads,
                                                                    int count) {
  std::vector<asio::ip::tcp::socket> visitors;
  for (int i = 0; i < count; ++i) {
    const std::string& head =
        heads[std::min<std::size_t>(static_cast<std::size_t>(i), heads.size() - 1)];
    asio::ip::tcp::socket& s = visitors.emplace_back(co_await asio::this_coro::executor);
    auto [error] = co_await s.async_connect({asio::ip::address_v4::loopback(), port},
                                            asio::as_tuple(asio::use_awaitable));
    if (!error) {
      co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return visitors;
}

// The visits of the named resource beside 200 visitors of one dead name, and beside one
// visitor each of 100 distinct dead names.
struct DeadNameVisits {
  Visits one_name;
  Visits distinct_names;
  // Connections still open 2 s after 400 visitors of dead names left theirs: ours, nginx's.
  int left_open_ours = -1;
  int left_open_nginx = -1;
  // Visits of the named resource while 64 visitors at a time ask for dead names and leave
  // after 50 ms, at a hard limit of 1024 open files.
  Visits while_visitors_leave;
  // At the same limit, visits of the named resource while 64 visitors at a time ask a name of
  // 50 addresses that drop every packet, and while 1000 visitors each ask a dead name of their
  // own at once; and the descriptors per visitor at the peak while 16 visitors race the 50.
  Visits beside_dropped_addresses;
  Visits beside_a_thousand_dead_names;
  double descriptors_per_racing_visitor = -1;
};

// The one name the dead-name namespace's name server answers: hole50.internal, with 50
// addresses of 10.77.0.0/24, where every packet is dropped. Every other query goes unanswered.
// Fifty addresses take 827 bytes, past what a datagram without EDNS may carry: over UDP the
// answer is cut (TC) and the resolver asks again over TCP, as from a real name server.
std::optional<std::vector<std::uint8_t>> hole50_reply(const std::uint8_t* query, std::size_t n) {
  if (n < 17) return std::nullopt;
  std::string name;
  std::size_t at = 12;
  while (at < n && query[at] != 0) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&query[at + 1]),
                std::min<std::size_t>(query[at], n - at - 1));
    at += 1 + query[at];
  }
  const std::size_t end = at + 5;
  if (end > n || name != "hole50.internal") return std::nullopt;
  const bool a = query[at + 1] == 0 && query[at + 2] == 1;
  std::vector<std::uint8_t> reply(query, query + end);
  reply[2] = 0x81;
  reply[3] = 0x80;
  const int count = a ? 50 : 0;
  reply[6] = 0;
  reply[7] = static_cast<std::uint8_t>(count);
  reply[8] = reply[9] = reply[10] = reply[11] = 0;
  for (int i = 1; i <= count; ++i) {
    const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0,  1,  0, 0,
                                   0,    5,    0, 4, 10, 77, 0, static_cast<std::uint8_t>(i)};
    reply.insert(reply.end(), std::begin(record), std::end(record));
  }
  return reply;
}

asio::awaitable<void> answer_hole50(asio::ip::udp::socket& server) {
  std::array<std::uint8_t, 512> query;
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [error, n] = co_await server.async_receive_from(asio::buffer(query), from,
                                                         asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    auto reply = hole50_reply(query.data(), n);
    if (!reply) continue;
    if (reply->size() > 512) {
      // Header and question only, marked as cut.
      reply->resize(n);
      (*reply)[2] |= 0x02;
      (*reply)[6] = (*reply)[7] = 0;
    }
    (void)co_await server.async_send_to(asio::buffer(*reply), from,
                                        asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> answer_hole50_stream(asio::ip::tcp::socket client) {
  for (;;) {
    std::array<std::uint8_t, 2> size;
    auto [error, got] =
        co_await asio::async_read(client, asio::buffer(size), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    std::vector<std::uint8_t> query(static_cast<std::size_t>(size[0] << 8 | size[1]));
    std::tie(error, got) =
        co_await asio::async_read(client, asio::buffer(query), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    auto reply = hole50_reply(query.data(), query.size());
    if (!reply) continue;
    const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(reply->size() >> 8),
                                             static_cast<std::uint8_t>(reply->size())};
    const std::array<asio::const_buffer, 2> out{asio::buffer(length), asio::buffer(*reply)};
    std::tie(error, got) =
        co_await asio::async_write(client, out, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
  }
}

asio::awaitable<void> accept_hole50(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, client] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (!error)
      asio::co_spawn(acceptor.get_executor(), answer_hole50_stream(std::move(client)),
                     asio::detached);
  }
}

// Waits for the end of the `round`-th round of tools/crowd_visitors.py, whose output is `out`.
bool crowd_round_ended(const std::filesystem::path& out, int round) {
  return tarnwick_test::wait_for_text(out, "ended", round, std::chrono::seconds(60));
}

// Sockets of the namespace `ns` on `port` whose other side has closed (CLOSE-WAIT): visitors
// gone whose connections the proxy still holds.
int closed_but_held(const std::string& ns, std::uint16_t port) {
  return std::atoi(capture(fmt::format("ip netns exec {} ss -Htn state close-wait "
                                       "'( sport = :{} )' | wc -l",
                                       ns, port))
                       .c_str());
}

// Visitors who each send a request for a dead name (the heads in turn) and leave after 50 ms,
// `lanes` at a time, until `stop`.
asio::awaitable<void> ask_and_leave(std::uint16_t port, std::vector<std::string> heads,
                                    std::shared_ptr<std::atomic<bool>> stop, int lane) {
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t round = 0; !stop->load(); ++round) {
    asio::ip::tcp::socket s(executor);
    auto [error] = co_await s.async_connect({asio::ip::address_v4::loopback(), port},
                                            asio::as_tuple(asio::use_awaitable));
    if (!error) {
      const std::string& head = heads[(static_cast<std::size_t>(lane) * 7 + round) % heads.size()];
      co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    }
    asio::steady_timer pause(executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

DeadNameVisits served_beside_a_dead_name(const std::filesystem::path& dir,
                                         const std::vector<int>& cpus) {
  namespace rp = tarnwick_core::reverse_proxy;
  tarnwick_test::NetnsLab lab;
  const std::string ns = lab.add();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n127.0.0.1 good.internal\n";
  constexpr std::uint16_t kGateway = 8080, kResource = 8081;
  auto resource = start_nginx(
      dir / "resource",
      fmt::format(" server {{ listen 127.0.0.1:{}; location / {{ return 200 \"hello\\n\"; }} }}",
                  kResource),
      cpus, ns);

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::optional<asio::ip::udp::socket> name_server;
  std::optional<asio::ip::tcp::acceptor> name_server_stream;
  std::optional<tarnwick_core::runtime::IoLoops> loops;
  std::promise<bool> ready;
  std::thread runner([&] {
    bool entered =
        !ns.empty() && tarnwick_test::enter_namespace(ns, dir / "resolv.conf", dir / "hosts");
    if (entered) {
      boost::system::error_code ec;
      name_server.emplace(ioc);
      name_server->open(asio::ip::udp::v4(), ec);
      if (!ec) name_server->bind({asio::ip::address_v4::loopback(), 53}, ec);
      if (!ec) {
        name_server_stream.emplace(ioc);
        name_server_stream->open(asio::ip::tcp::v4(), ec);
      }
      if (!ec) name_server_stream->bind({asio::ip::address_v4::loopback(), 53}, ec);
      if (!ec) name_server_stream->listen(asio::socket_base::max_listen_connections, ec);
      entered = !ec;
      if (entered) {
        asio::co_spawn(ioc, answer_hole50(*name_server), asio::detached);
        asio::co_spawn(ioc, accept_hole50(*name_server_stream), asio::detached);
      }
      loops.emplace(kThreads);
      // The program's resolver runs here, with the namespace's files.
      (void)tarnwick_core::resolver::process_resolver();
    }
    ready.set_value(entered);
    ioc.run();
  });
  DeadNameVisits visits;
  if (ready.get_future().get() &&
      lab.exec(ns, fmt::format("for i in $(seq 200); do ss -Hltn sport = :{} | grep -q . && "
                               "exit 0; sleep 0.05; done; exit 1",
                               kResource)) == 0) {
    rp::GatewayEnv env;
    env.loops = &*loops;
    env.log = [](std::string_view) {};
    env.connections = std::make_shared<rp::ConnectionTable>(rp::ConnectionCaps{4096, 4096});
    auto gateway = std::make_shared<rp::GatewayState>(std::move(env));
    tarnwick_core::HostedServices push;
    push.gateway_secret = "bench-secret";
    push.http_port = kGateway;
    push.listen_address = "127.0.0.1";
    tarnwick_core::HostedService dead;
    dead.id = 1;
    dead.slug = "dead";
    dead.mode = "http";
    dead.resource_address = "dead.internal";
    dead.target_port = kResource;
    tarnwick_core::HostedService good = dead;
    good.id = 2;
    good.slug = "good";
    good.resource_address = "good.internal";
    push.services = {dead, good};
    constexpr int kDistinct = 100;
    std::vector<std::string> distinct_heads;
    for (int i = 0; i < kDistinct; ++i) {
      tarnwick_core::HostedService other = dead;
      other.id = 100 + i;
      other.slug = fmt::format("dead{}", i);
      other.resource_address = fmt::format("dead{}.internal", i);
      push.services.push_back(other);
      distinct_heads.push_back(fmt::format(
          "GET / HTTP/1.1\r\nHost: dead{}.example.net\r\nx-tarnwick-gateway: bench-secret\r\n\r\n",
          i));
    }
    asio::co_spawn(ioc, rp::apply_hosted_services(gateway, push), asio::use_future).get();
    const std::string head =
        "GET / HTTP/1.1\r\nHost: dead.example.net\r\nx-tarnwick-gateway: bench-secret\r\n\r\n";
    const std::string visit_good =
        "-H 'x-tarnwick-gateway: bench-secret' -H 'Host: good.example.net'";
    const std::string url = fmt::format("http://127.0.0.1:{}/bench", kGateway);
    auto waiting = std::make_shared<std::vector<asio::ip::tcp::socket>>(
        asio::co_spawn(ioc, visit_dead_name(kGateway, {head}, 200), asio::use_future).get());
    // Every one of them has reached its lookup by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    visits.one_name = visit_20_times(url, visit_good, ns);
    asio::post(ioc, [waiting] { waiting->clear(); });
    waiting = std::make_shared<std::vector<asio::ip::tcp::socket>>(
        asio::co_spawn(ioc, visit_dead_name(kGateway, distinct_heads, kDistinct), asio::use_future)
            .get());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    visits.distinct_names = visit_20_times(url, visit_good, ns);
    asio::post(ioc, [waiting] { waiting->clear(); });

    // 400 visitors of the dead names who leave, at ours and at nginx beside it (which looks
    // the name up for each request through the same name server).
    constexpr std::uint16_t kNginx = 8082, kLimited = 8083;
    auto nginx =
        start_nginx(dir / "proxy",
                    fmt::format(" server {{ listen 127.0.0.1:{}; resolver 127.0.0.1 valid=1s; "
                                "resolver_timeout 30s; location / {{ proxy_pass "
                                "http://$http_x_resource:{}; }} }}",
                                kNginx, kResource),
                    cpus, ns);
    std::vector<std::string> nginx_heads;
    for (int i = 0; i < kDistinct; ++i) {
      nginx_heads.push_back(fmt::format(
          "GET / HTTP/1.1\r\nHost: dead{0}.example.net\r\nX-Resource: dead{0}.internal\r\n\r\n",
          i));
    }
    const auto left_open = [&](std::uint16_t port, const std::vector<std::string>& heads) {
      auto left = std::make_shared<std::vector<asio::ip::tcp::socket>>(
          asio::co_spawn(ioc, visit_dead_name(port, heads, 400), asio::use_future).get());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      asio::post(ioc, [left] { left->clear(); });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return closed_but_held(ns, port);
    };
    if (lab.exec(ns, fmt::format("for i in $(seq 200); do ss -Hltn sport = :{} | grep -q . && "
                                 "exit 0; sleep 0.05; done; exit 1",
                                 kNginx)) == 0) {
      visits.left_open_nginx = left_open(kNginx, nginx_heads);
    }
    visits.left_open_ours = left_open(kGateway, distinct_heads);
    nginx.reset();

    // A gateway whose budget follows the process's open-file limit, at a hard limit of 1024,
    // while 64 visitors at a time ask for dead names and leave.
    rp::GatewayEnv limited_env;
    limited_env.loops = &*loops;
    limited_env.log = [](std::string_view) {};
    auto limited = std::make_shared<rp::GatewayState>(std::move(limited_env));
    tarnwick_core::HostedServices limited_push = push;
    limited_push.http_port = kLimited;
    tarnwick_core::HostedService hole = dead;
    hole.id = 3;
    hole.slug = "hole50";
    hole.resource_address = "hole50.internal";
    limited_push.services.push_back(hole);
    for (int i = kDistinct; i < 1000; ++i) {
      tarnwick_core::HostedService other = dead;
      other.id = 100 + i;
      other.slug = fmt::format("dead{}", i);
      other.resource_address = fmt::format("dead{}.internal", i);
      limited_push.services.push_back(other);
    }
    asio::co_spawn(ioc, rp::apply_hosted_services(limited, limited_push), asio::use_future).get();
    // Crowds of another process at names that lead nowhere, at the same limit (below): their
    // sockets are not this process's, and it is started before the limit.
    const auto crowd_out = dir / "crowd.out";
    std::optional<Child> crowd;
    if (lab.exec(ns,
                 "ip addr add 10.88.0.1/32 dev lo && ip route add 10.77.0.0/24 dev lo src "
                 "10.88.0.1 && nft \"add table ip crowd; add chain ip crowd out { type "
                 "filter hook output priority 0; }; add rule ip crowd out ip daddr "
                 "10.77.0.0/24 drop\"") == 0) {
      crowd.emplace(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns,
                                             "/usr/bin/python3", TARNWICK_CROWD_VISITORS,
                                             std::to_string(kLimited), "bench-secret"},
                    crowd_out, true);
    } else {
      std::fprintf(stderr, "the dropped addresses could not be set up\n");
    }
    rlimit normal_files{};
    ::getrlimit(RLIMIT_NOFILE, &normal_files);
    const rlimit hard{std::min<rlim_t>(1024, normal_files.rlim_max),
                      std::min<rlim_t>(1024, normal_files.rlim_max)};
    ::setrlimit(RLIMIT_NOFILE, &hard);
    auto stop_asking = std::make_shared<std::atomic<bool>>(false);
    for (int lane = 0; lane < 64; ++lane) {
      asio::co_spawn(ioc, ask_and_leave(kLimited, distinct_heads, stop_asking, lane),
                     asio::detached);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    visits.while_visitors_leave =
        visit_20_times(fmt::format("http://127.0.0.1:{}/bench", kLimited), visit_good, ns);
    stop_asking->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const std::string limited_url = fmt::format("http://127.0.0.1:{}/bench", kLimited);
    {
      if (crowd && tarnwick_test::wait_for_text(crowd_out, "ready", 1, std::chrono::seconds(30))) {
        crowd->send("hole50*64");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        visits.beside_dropped_addresses = visit_20_times(limited_url, visit_good, ns);
        crowd_round_ended(crowd_out, 1);
        const std::size_t own = open_descriptors();
        std::size_t peak = own;
        crowd->send("hole50*16");
        for (int i = 0; i < 300; ++i) {
          peak = std::max(peak, open_descriptors());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        crowd_round_ended(crowd_out, 2);
        // Last: the dead names' lookups go on in the resolver after their visitors are answered.
        crowd->send("deadx*1000");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        visits.beside_a_thousand_dead_names = visit_20_times(limited_url, visit_good, ns);
        crowd_round_ended(crowd_out, 3);
        // How each round's visits ended, for a reader of a surprising figure.
        std::fprintf(stderr, "crowd rounds:\n%s", tarnwick_test::read_file(crowd_out).c_str());
        visits.descriptors_per_racing_visitor = static_cast<double>(peak - own) / 16;
      }
    }
    asio::co_spawn(ioc, rp::stop_gateway(limited), asio::use_future).get();
    ::setrlimit(RLIMIT_NOFILE, &normal_files);
    asio::co_spawn(ioc, rp::stop_gateway(gateway), asio::use_future).get();
  } else {
    std::fprintf(stderr, "the dead-name namespace did not come up\n");
  }
  asio::post(ioc, [&] {
    name_server.reset();
    if (name_server_stream) name_server_stream->close();
  });
  work.reset();
  runner.join();
  if (loops) loops->stop();
  return visits;
}

}  // namespace

int main(int argc, char** argv) {
  // As in the helper, which runs the gateway: a relay's splice into a socket whose other side
  // has gone raises SIGPIPE, which would end this process in the middle of a run.
  ::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  const CpuPlan cpus = plan_cpus();
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("tarnwick-bench-gateway-{}", ::getpid());
  std::filesystem::create_directories(dir);

  const std::uint16_t resource = free_port(), proxy = free_port(), ours = free_port(),
                      relay = free_port();
  auto upstream = start_nginx(dir / "resource",
                              fmt::format(" server {{ listen 127.0.0.1:{}; client_max_body_size 0; "
                                          "location / {{ "
                                          "return 200 \"hello from the resource\\n\"; }} }}",
                                          resource),
                              cpus.rest);
  auto nginx = start_nginx(
      dir / "proxy",
      fmt::format(
          " server {{ listen 127.0.0.1:{}; location / {{ proxy_pass http://127.0.0.1:{}; }} }}",
          proxy, resource),
      cpus.proxy);

  if (!cpus.proxy.empty()) {
    // The gateway's event loops, one per CPU it may use, are made by the first call and take
    // the calling thread's CPUs: this thread lends them the proxies' for the call.
    cpu_set_t mine, lent;
    CPU_ZERO(&lent);
    for (int cpu : cpus.proxy) CPU_SET(cpu, &lent);
    ::pthread_getaffinity_np(::pthread_self(), sizeof mine, &mine);
    ::pthread_setaffinity_np(::pthread_self(), sizeof lent, &lent);
    (void)tarnwick_core::reverse_proxy::gateway_loops();
    ::pthread_setaffinity_np(::pthread_self(), sizeof mine, &mine);
  }
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] { ioc.run(); });
    if (!cpus.proxy.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : cpus.proxy) CPU_SET(cpu, &set);
      ::pthread_setaffinity_np(threads.back().native_handle(), sizeof set, &set);
    }
  }
  tarnwick_core::reverse_proxy::GatewayEnv env;
  static std::atomic<int> log_lines{0};
  env.log = [](std::string_view line) {
    ++log_lines;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  auto gateway = std::make_shared<tarnwick_core::reverse_proxy::GatewayState>(std::move(env));

  // The raw relays' resource: iperf3, on the CPUs of wrk and the HTTP resource.
  const std::uint16_t stream_server = free_port();
  Child iperf3_server(
      on_cpus(cpus.rest, {"/usr/bin/iperf3", "-s", "-p", std::to_string(stream_server)}),
      dir / "iperf3.out");
  tarnwick_core::HostedServices push;
  push.gateway_secret = "bench-secret";
  push.http_port = ours;
  push.l4_port = free_port();
  push.listen_address = "127.0.0.1";
  tarnwick_core::HostedService app;
  app.id = 1;
  app.slug = "app";
  app.mode = "http";
  app.resource_address = "127.0.0.1";
  app.target_port = resource;
  tarnwick_core::HostedService raw = app;
  raw.id = 2;
  raw.slug = "raw";
  raw.mode = "tcp";
  raw.target_port = stream_server;
  raw.public_port = relay;
  // iperf3 sends its UDP stream to the port of its TCP control connection.
  tarnwick_core::HostedService raw_udp = raw;
  raw_udp.id = 3;
  raw_udp.slug = "raw-udp";
  raw_udp.mode = "udp";
  push.services = {app, raw, raw_udp};
  asio::co_spawn(ioc, tarnwick_core::reverse_proxy::apply_hosted_services(gateway, push),
                 asio::use_future)
      .get();

  if (!wait_listening(resource) || !wait_listening(proxy) || !wait_listening(ours) ||
      !wait_listening(stream_server)) {
    std::fprintf(stderr, "a server did not come up (nginx logs in %s)\n", dir.c_str());
    return 1;
  }
  for (int i = 0; i < 500 && !port_taken(relay); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string gateway_headers =
      "-H 'x-tarnwick-gateway: bench-secret' -H 'Host: app.example.net'";
  const double direct =
      wrk_rps(fmt::format("http://127.0.0.1:{}/bench", resource), "", seconds, cpus.rest);
  // Each proxy's best run, and the CPU time per request of that run.
  struct Best {
    double rps = 0;
    double cpu_us = 0;
    std::vector<double> runs;
    void add(double rps_now, double cpu_seconds, int run_seconds) {
      runs.push_back(rps_now);
      if (rps_now <= rps) return;
      rps = rps_now;
      cpu_us = cpu_seconds * 1e6 / std::max(1.0, rps_now * run_seconds);
    }
  };
  // Kept visitor connections, and a new visitor connection per request.
  Best nginx_best, ours_best, nginx_close_best, ours_close_best;
  const std::vector<int> proxy_workers = nginx_workers(nginx->pid());
  const std::string close_header = "-H 'Connection: close'";
  for (int round = 0; round < rounds; ++round) {
    for (const bool close : {false, true}) {
      const std::string extra = close ? close_header : "";
      double before = process_cpu_seconds(proxy_workers);
      const double n =
          wrk_rps(fmt::format("http://127.0.0.1:{}/bench", proxy), extra, seconds, cpus.rest);
      (close ? nginx_close_best : nginx_best)
          .add(n, process_cpu_seconds(proxy_workers) - before, seconds);
      before = gateway_cpu_seconds();
      const double o = wrk_rps(fmt::format("http://127.0.0.1:{}/bench", ours),
                               gateway_headers + " " + extra, seconds, cpus.rest);
      (close ? ours_close_best : ours_best).add(o, gateway_cpu_seconds() - before, seconds);
    }
  }
  const double through_nginx = nginx_best.rps, through_ours = ours_best.rps;
  const std::string upload_headers =
      "x-tarnwick-gateway: bench-secret\r\nHost: app.example.net\r\n";
  const UploadRun uploads = three_large_uploads(ours, upload_headers);
  const double bad_chunk_mib = bad_chunk_peak_mib(ours, upload_headers);
  const auto runs_text = [](const std::vector<double>& runs) {
    std::string out;
    for (double r : runs) out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", r);
    return out;
  };

  // Raw TCP and UDP: iperf3 straight to its server, then through the relays; the client on
  // the CPUs of wrk, the relays on the proxies' two.
  const double direct_bps = tcp_stream_bps(stream_server, seconds, cpus.rest);
  const double relay_bps = tcp_stream_bps(relay, seconds, cpus.rest);
  const UdpRun udp_direct = udp_stream(stream_server, seconds, cpus.rest);
  const UdpRun udp_relay = udp_stream(relay, seconds, cpus.rest);

  // The descriptor attack, on a gateway and an nginx of their own that start with the usual
  // soft limit of 1024 open files (nginx inherits it): the bounds must hold, not a generous
  // limit. Ours, then the slow half of it on nginx.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlimit normal_files = files;
  files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &files);
  const std::uint16_t attacked_http = free_port(), attacked_relay = free_port(),
                      attacked_nginx = free_port();
  auto attacked = std::make_shared<tarnwick_core::reverse_proxy::GatewayState>(*gateway->env);
  {
    tarnwick_core::HostedServices attacked_push = push;
    attacked_push.http_port = attacked_http;
    attacked_push.l4_port = free_port();
    tarnwick_core::HostedService held = raw;
    held.target_port = resource;
    held.public_port = attacked_relay;
    attacked_push.services = {app, held};
    asio::co_spawn(ioc,
                   tarnwick_core::reverse_proxy::apply_hosted_services(attacked, attacked_push),
                   asio::use_future)
        .get();
  }
  auto nginx_attacked_proxy = start_nginx(
      dir / "proxy-attacked",
      fmt::format(
          " server {{ listen 127.0.0.1:{}; location / {{ proxy_pass http://127.0.0.1:{}; }} }}",
          attacked_nginx, resource),
      cpus.proxy);
  wait_listening(attacked_http);
  wait_listening(attacked_nginx);
  for (int i = 0; i < 500 && !port_taken(attacked_relay); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int lines_before_attack = log_lines.load();
  const std::size_t descriptors_before = open_descriptors();
  Visits ours_attacked, nginx_attacked;
  std::size_t descriptors_attacked = 0;
  {
    auto slow = start_flood(dir / "slow.log", attacked_http, 1100, "slow", 0, 11);
    auto idle = start_flood(dir / "idle.log", attacked_relay, 600, "idle", 1, 6);
    ours_attacked =
        visit_20_times(fmt::format("http://127.0.0.1:{}/bench", attacked_http), gateway_headers);
    descriptors_attacked = open_descriptors();
  }
  const int attack_lines = log_lines.load() - lines_before_attack;
  {
    auto slow = start_flood(dir / "slow-nginx.log", attacked_nginx, 1100, "slow", 2, 11);
    nginx_attacked = visit_20_times(fmt::format("http://127.0.0.1:{}/bench", attacked_nginx), "");
  }
  asio::co_spawn(ioc, tarnwick_core::reverse_proxy::stop_gateway(attacked), asio::use_future).get();
  nginx_attacked_proxy.reset();

  // Slow uploads: 600 that carry the gateway's secret, send their head and then a body byte
  // every 20 s, half of them from the address the visitor asks from (the deployment gateway's
  // one address carries every legitimate request), the others from ten more. Still at 1024
  // open files. The attack lasts as long as the visits, a few seconds: each upload has sent its
  // head and its first byte.
  const auto gateway_on = [&](tarnwick_core::HostedServices attack_push) {
    auto state = std::make_shared<tarnwick_core::reverse_proxy::GatewayState>(*gateway->env);
    attack_push.l4_port = attack_push.l4_port != 0 ? attack_push.l4_port : free_port();
    asio::co_spawn(ioc, tarnwick_core::reverse_proxy::apply_hosted_services(state, attack_push),
                   asio::use_future)
        .get();
    wait_listening(attack_push.http_port);
    return state;
  };
  const auto stop = [&](const tarnwick_core::reverse_proxy::GatewayHandle& state) {
    asio::co_spawn(ioc, tarnwick_core::reverse_proxy::stop_gateway(state), asio::use_future).get();
  };
  const std::string upload_mode = "upload:" + push.gateway_secret;
  Visits slow_uploads;
  {
    tarnwick_core::HostedServices upload_push = push;
    upload_push.http_port = free_port();
    upload_push.l4_port = 0;
    upload_push.services = {app};
    auto uploaded = gateway_on(upload_push);
    auto crowd =
        start_flood(dir / "upload-one.log", upload_push.http_port, 300, upload_mode.c_str(), 4, 1);
    auto spread = start_flood(dir / "upload-many.log", upload_push.http_port, 300,
                              upload_mode.c_str(), 5, 10);
    slow_uploads = visit_20_times(fmt::format("http://127.0.0.1:{}/bench", upload_push.http_port),
                                  gateway_headers + " --interface 127.0.4.2");
    stop(uploaded);
  }

  // Every listener full at a hard limit of 1024 open files: 1,100 slow heads at the HTTP
  // listener, 600 idle connections at the TLS pass-through listener and at each of three raw
  // TCP relays, each from addresses of their own, while a visitor asks.
  Visits every_listener_full;
  {
    tarnwick_core::HostedServices full_push = push;
    full_push.http_port = free_port();
    full_push.l4_port = free_port();
    tarnwick_core::HostedService tls = app;
    tls.id = 10;
    tls.slug = "tls";
    tls.mode = "tls_passthrough";
    full_push.services = {app, tls};
    std::vector<std::uint16_t> raw_ports;
    for (int i = 0; i < 3; ++i) {
      tarnwick_core::HostedService held = raw;
      held.id = 11 + i;
      held.target_port = resource;
      held.public_port = raw_ports.emplace_back(quiet_port());
      full_push.services.push_back(held);
    }
    auto full = gateway_on(full_push);
    for (const std::uint16_t port : raw_ports) {
      for (int i = 0; i < 500 && !port_taken(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::vector<std::unique_ptr<Child>> floods;
    floods.push_back(start_flood(dir / "full-http.log", full_push.http_port, 1100, "slow", 6, 11));
    floods.push_back(start_flood(dir / "full-tls.log", full_push.l4_port, 600, "idle", 7, 6));
    for (int i = 0; i < 3; ++i) {
      floods.push_back(start_flood(dir / fmt::format("full-raw{}.log", i),
                                   raw_ports[static_cast<std::size_t>(i)], 600, "idle", 8 + i, 6));
    }
    // The floods, started with the usual limits, hold more than 1024 connections each; the
    // gateway's process now gets no more than 1024 at all, as where the system allows no more.
    const rlimit hard{std::min<rlim_t>(1024, normal_files.rlim_max),
                      std::min<rlim_t>(1024, normal_files.rlim_max)};
    ::setrlimit(RLIMIT_NOFILE, &hard);
    every_listener_full = visit_20_times(
        fmt::format("http://127.0.0.1:{}/bench", full_push.http_port), gateway_headers);
    floods.clear();
    stop(full);
  }
  ::setrlimit(RLIMIT_NOFILE, &normal_files);

  const DeadNameVisits dead_name = served_beside_a_dead_name(dir / "dead-name", cpus.rest);

  // A visitor's hop-by-hop fields through both proxies to a resource that keeps what it got.
  int hop_ours = -1, hop_nginx = -1;
  {
    HeadCatcher catcher;
    tarnwick_core::HostedServices hop_push = push;
    hop_push.http_port = free_port();
    hop_push.l4_port = 0;
    tarnwick_core::HostedService caught = app;
    caught.target_port = catcher.port();
    hop_push.services = {caught};
    auto hop_gateway = gateway_on(hop_push);
    const std::uint16_t hop_proxy = free_port();
    auto hop_nginx_proxy = start_nginx(
        dir / "proxy-hop",
        fmt::format(
            " server {{ listen 127.0.0.1:{}; location / {{ proxy_pass http://127.0.0.1:{}; }} }}",
            hop_proxy, catcher.port()),
        cpus.proxy);
    hop_ours = hop_by_hop_fields_reaching(hop_push.http_port, catcher, upload_headers);
    if (wait_listening(hop_proxy)) {
      hop_nginx = hop_by_hop_fields_reaching(hop_proxy, catcher, "Host: app.example.net\r\n");
    }
    stop(hop_gateway);
  }

  std::printf("HTTP (wrk -t2 -c64, %d s a run, best of %d runs in turns)\n", seconds, rounds);
  if (cpus.proxy.empty()) {
    std::printf("  fewer than 4 CPUs: nothing pinned, proxies share the CPUs with wrk\n");
  } else {
    std::printf("  each proxy on CPUs %s (2 each), wrk and the resource on CPUs %s\n",
                cpu_list(cpus.proxy).c_str(), cpu_list(cpus.rest).c_str());
  }
  std::printf(
      "  upstream: a new connection per request each, closed by the resource (nginx: HTTP/1.0, "
      "tarnwick: HTTP/1.1 with Connection: close)\n");
  std::printf("%-34s %14.0f req/s\n", "  direct to the resource", direct);
  std::printf("%-34s %14.0f req/s  %5.1f us CPU/req  (runs: %s)\n", "  through nginx (2 workers)",
              through_nginx, nginx_best.cpu_us, runs_text(nginx_best.runs).c_str());
  std::printf("%-34s %14.0f req/s  %5.1f us CPU/req  (runs: %s)\n", "  through tarnwick (2 loops)",
              through_ours, ours_best.cpu_us, runs_text(ours_best.runs).c_str());
  std::printf("  a new visitor connection per request (Connection: close)\n");
  std::printf("%-34s %14.0f req/s  %5.1f us CPU/req  (runs: %s)\n", "  through nginx (2 workers)",
              nginx_close_best.rps, nginx_close_best.cpu_us,
              runs_text(nginx_close_best.runs).c_str());
  std::printf("%-34s %14.0f req/s  %5.1f us CPU/req  (runs: %s)\n", "  through tarnwick (2 loops)",
              ours_close_best.rps, ours_close_best.cpu_us, runs_text(ours_close_best.runs).c_str());
  std::printf("raw TCP, one iperf3 stream, %d s\n", seconds);
  std::printf("%-34s %10.2f Gbit/s\n", "  direct", direct_bps / 1e9);
  std::printf("%-34s %10.2f Gbit/s\n", "  through the tarnwick TCP relay", relay_bps / 1e9);
  std::printf("raw UDP, iperf3 offering 300 Mbit/s, %d s\n", seconds);
  std::printf("%-34s %10.1f Mbit/s  %5.2f%% lost\n", "  direct", udp_direct.bps / 1e6,
              udp_direct.lost_percent);
  std::printf("%-34s %10.1f Mbit/s  %5.2f%% lost\n", "  through the tarnwick UDP relay",
              udp_relay.bps / 1e6, udp_relay.lost_percent);
  std::printf(
      "descriptor attack (1,100 slow HTTP clients from 11 addresses, 600 idle relay connections "
      "from 6; 1024 open files)\n");
  std::printf("%-34s %8d of 20  median %6.1f ms  %zu descriptors (%zu before)  %d log lines\n",
              "  tarnwick, a visitor", ours_attacked.served, ours_attacked.median_ms,
              descriptors_attacked, descriptors_before, attack_lines);
  std::printf("%-34s %8d of 20  median %6.1f ms\n", "  nginx, slow clients only",
              nginx_attacked.served, nginx_attacked.median_ms);
  std::printf(
      "slow uploads (600 with the secret at a byte per 20 s, 300 from the visitor's address; "
      "1024 open files)\n");
  std::printf("%-34s %8d of 20  median %6.1f ms\n", "  tarnwick, a visitor", slow_uploads.served,
              slow_uploads.median_ms);
  std::printf(
      "every listener full (1,100 slow HTTP clients, 600 idle at TLS and at each of 3 raw TCP "
      "relays; hard limit 1024)\n");
  std::printf("%-34s %8d of 20  median %6.1f ms\n", "  tarnwick, a visitor",
              every_listener_full.served, every_listener_full.median_ms);
  std::printf(
      "a dead name (200 visitors wait on a resource whose name server never answers; a visitor "
      "asks for one named in /etc/hosts)\n");
  std::printf("%-34s %8d of 20  median %6.1f ms\n", "  tarnwick, a visitor",
              dead_name.one_name.served, dead_name.one_name.median_ms);
  std::printf(
      "distinct dead names (100 resources whose name server never answers, one visitor each; a "
      "visitor asks for one named in /etc/hosts)\n");
  std::printf("%-34s %8d of 20  median %6.1f ms\n", "  tarnwick, a visitor",
              dead_name.distinct_names.served, dead_name.distinct_names.median_ms);
  std::printf(
      "visitors who leave (400 visitors of 100 dead names close after 200 ms; connections "
      "still open 2 s later)\n");
  std::printf("%-34s %8d\n", "  tarnwick", dead_name.left_open_ours);
  std::printf("%-34s %8d\n", "  nginx", dead_name.left_open_nginx);
  std::printf(
      "64 visitors at a time ask for dead names and leave after 50 ms (hard limit 1024; a "
      "visitor asks for one named in /etc/hosts)\n");
  std::printf("%-34s %8d of 20  median %6.1f ms\n", "  tarnwick, a visitor",
              dead_name.while_visitors_leave.served, dead_name.while_visitors_leave.median_ms);
  std::printf(
      "hop-by-hop request fields (Connection: keep-alive, X-Hop, Upgrade; Keep-Alive, TE, "
      "Upgrade, X-Hop, Proxy-Connection, Transfer-Encoding) at the resource\n");
  std::printf("%-34s %8d\n", "  tarnwick", hop_ours);
  std::printf("%-34s %8d\n", "  nginx", hop_nginx);
  std::printf("served during descriptor attack: %d of 20\n", ours_attacked.served);
  std::printf("hop-by-hop request fields reaching the resource: %d\n", hop_ours);
  std::printf("gateway peak RSS MiB during three 1 GiB uploads: %.0f\n", uploads.peak_mib);
  if (uploads.ok != 3) std::printf("  (only %d of the 3 uploads got 200)\n", uploads.ok);
  std::printf("gateway peak RSS MiB while 4 visitors send a bad chunk at full speed: %.0f\n",
              bad_chunk_mib);
  std::printf("served during a slow-upload attack: %d of 20\n", slow_uploads.served);
  std::printf("served with every listener full: %d of 20\n", every_listener_full.served);
  std::printf("served by name while 200 visitors wait on a dead name: %d of 20\n",
              dead_name.one_name.served);
  std::printf("served by name while 100 distinct dead names are visited: %d of 20\n",
              dead_name.distinct_names.served);
  std::printf(
      "connections still open 2 s after 400 visitors of dead names left theirs, nginx beside: "
      "%d / %d\n",
      dead_name.left_open_ours, dead_name.left_open_nginx);
  std::printf(
      "visitors of a live name served while 64 at a time ask dead names and leave, hard limit "
      "1024: %d of 20\n",
      dead_name.while_visitors_leave.served);
  std::printf(
      "visitors of a live name served while 64 at a time ask a 50-address black-holed name, hard "
      "limit 1024: %d of 20\n",
      dead_name.beside_dropped_addresses.served);
  std::printf(
      "visitors of a live name served while 1000 distinct dead names are asked at once, hard "
      "limit 1024: %d of 20\n",
      dead_name.beside_a_thousand_dead_names.served);
  std::printf(
      "descriptors per visitor at the peak, above the gateway's own, while 16 visitors race a "
      "50-address black-holed name: %.1f\n",
      dead_name.descriptors_per_racing_visitor);
  std::printf("UDP relay loss at 300 Mbit/s %%: %.2f\n", udp_relay.lost_percent);
  std::printf("ratio throughput relay/direct: %.2f\n",
              direct_bps > 0 ? relay_bps / direct_bps : 0.0);
  std::printf("ratio CPU per request nginx/tarnwick: %.2f\n",
              ours_best.cpu_us > 0 ? nginx_best.cpu_us / ours_best.cpu_us : 0.0);
  std::printf("ratio rps tarnwick/nginx, a connection per request: %.2f\n",
              nginx_close_best.rps > 0 ? ours_close_best.rps / nginx_close_best.rps : 0.0);
  std::printf("ratio rps tarnwick/nginx: %.2f\n",
              through_nginx > 0 ? through_ours / through_nginx : 0.0);

  asio::co_spawn(ioc, tarnwick_core::reverse_proxy::stop_gateway(gateway), asio::use_future).get();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  nginx.reset();
  upstream.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
