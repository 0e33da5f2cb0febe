/*
 * Starts tinyproxy, danted or socat as a child process inside a named network namespace and blocks
 * until its log shows that it is up. Each factory names its files after the port, writes a
 * configuration where the program needs one, and passes a command line and a ready text to the one
 * constructor. A failed start does not throw: it is kept as text, which a test has to look at
 * before it uses the port. Two proxies of one kind in the same directory need different ports, or
 * they would share these files.
 */
#include "support/real_proxies.hpp"

#include <chrono>
#include <fstream>

#include <fmt/format.h>

namespace tarnwick_test {

RealProxy::RealProxy(const std::string& ns, const std::filesystem::path& log, int port,
                     std::vector<std::string> argv, const std::string& ready_text)
    : log_(log), port_(port) {
  // The prefix takes indices 0 to 3, so argv[4] in the messages below is the program's own name,
  // such as "tinyproxy", and not "ip".
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  child_ = std::make_unique<Child>(argv, log);
  if (!child_->started()) {
    failure_ = fmt::format("{} did not start", argv[4]);
  } else if (!wait_for_text(log, ready_text, 1, std::chrono::seconds(20))) {
    failure_ = fmt::format("{} did not come up: {}", argv[4], read_file(log));
  }
}

std::string RealProxy::log() const {
  return read_file(log_);
}

std::unique_ptr<RealProxy> RealProxy::tinyproxy(const std::string& ns,
                                                const std::filesystem::path& dir, int port,
                                                const std::vector<int>& connect_ports,
                                                const std::string& more) {
  const auto conf = dir / fmt::format("tinyproxy-{}.conf", port);
  {
    // The inner scope closes the stream, so the whole file is on disk before tinyproxy starts and
    // reads it.
    std::ofstream out(conf);
    out << fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\n", port)
        << "Allow 127.0.0.1\nLogLevel Info\n"
        << more << "\n";
    // An empty list writes no ConnectPort line, and tinyproxy then allows CONNECT to every port.
    for (const int p : connect_ports) out << "ConnectPort " << p << "\n";
  }
  return std::unique_ptr<RealProxy>(new RealProxy(ns, dir / fmt::format("tinyproxy-{}.log", port),
                                                  port, {"tinyproxy", "-d", "-c", conf.string()},
                                                  "Accepting connections"));
}

std::unique_ptr<RealProxy> RealProxy::dante(const std::string& ns, const std::filesystem::path& dir,
                                            int port, int blocked_port) {
  // The stream is a temporary that closes at the end of its statement, before danted starts. Dante
  // applies the first rule that matches, so the block for `blocked_port` has to stand before the
  // general pass.
  const auto conf = dir / fmt::format("dante-{}.conf", port);
  // Root throughout: the namespace's only user is the test.
  std::ofstream(conf) << fmt::format(
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = {}\n"
      "external: 127.0.0.1\n"
      "clientmethod: none\n"
      "socksmethod: none\n"
      "user.privileged: root\n"
      "user.unprivileged: root\n"
      "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
      "socks block {{ from: 0.0.0.0/0 to: 127.0.0.1/32 port = {} }}\n"
      "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n",
      port, blocked_port);
  return std::unique_ptr<RealProxy>(
      new RealProxy(ns, dir / fmt::format("dante-{}.log", port), port,
                    {"danted", "-f", conf.string(), "-p",
                     (dir / fmt::format("dante-{}.pid", port)).string(), "-N", "1"},
                    "running"));
}

// `options` is joined directly to "fork", so a value that isn't empty must bring its own leading
// comma: ",cert=a" gives "reuseaddr,fork,cert=a". With fork, socat handles each connection in a
// process of its own and goes on listening.
std::unique_ptr<RealProxy> RealProxy::socat(const std::string& ns, const std::filesystem::path& dir,
                                            int port, const std::string& kind,
                                            const std::string& options, const std::string& to) {
  // "-d -d" logs "listening on" once the socket listens.
  return std::unique_ptr<RealProxy>(
      new RealProxy(ns, dir / fmt::format("socat-{}.log", port), port,
                    {"socat", "-d", "-d",
                     fmt::format("{}:{},bind=127.0.0.1,reuseaddr,fork{}", kind, port, options), to},
                    "listening on"));
}

std::unique_ptr<RealProxy> RealProxy::tls_front(const std::string& ns,
                                                const std::filesystem::path& dir, int port,
                                                int proxy_port, const std::string& cert,
                                                const std::string& key) {
  // verify=0 is needed because OPENSSL-LISTEN otherwise demands a certificate from the client.
  return socat(ns, dir, port, "OPENSSL-LISTEN", fmt::format(",cert={},key={},verify=0", cert, key),
               fmt::format("TCP:127.0.0.1:{}", proxy_port));
}

std::unique_ptr<RealProxy> RealProxy::closing(const std::string& ns,
                                              const std::filesystem::path& dir, int port) {
  // head ends after one line and its output is discarded, so the client sees the connection close
  // without having received a byte.
  return socat(ns, dir, port, "TCP-LISTEN", "", "SYSTEM:head -n1 >/dev/null");
}

}  // namespace tarnwick_test
