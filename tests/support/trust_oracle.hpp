// Trust stores with a part that cannot be read, against `openssl s_client` on the same files:
// a TLS server (`openssl s_server`) with a certificate of a private CA, and five set-ups of
// SSL_CERT_FILE and SSL_CERT_DIR where the CA is in a part that can be read beside one that
// cannot. Each set-up runs in a child process with a mount namespace of its own, so that the
// CA can be put into the system's bundle there without touching the machine's. Shared by the
// tests and the admin benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/context.hpp>

#include "config/log.hpp"
#include "support/coord_server.hpp"
#include "support/free_port.hpp"
#include "support/netns_lab.hpp"
#include "tls/tls_config.hpp"

namespace tarnwick_test {

// One set-up: the variables (unset when none), and whether the CA goes into the system's
// bundle. `unread` is what the store must say it could not read ("{D}" stands for the lab's
// folder).
struct TrustCase {
  const char* what;
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
  bool ca_in_system_bundle = false;
  std::string unread;
};

// What the program and s_client made of one set-up.
struct TrustOutcome {
  bool program_verified = false;
  bool openssl_verified = false;
  std::string problem;  // system_trust_store's
  std::string unread;
  // Log lines of the program that name what `unread` names, over two handshakes and two
  // looks at the store.
  int unread_log_lines = 0;
  std::string failure;  // of the lab itself
};

class TrustLab {
 public:
  explicit TrustLab(const std::filesystem::path& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "good");
    fs::create_directories(dir_ / "empty");
    std::ofstream(dir_ / "empty.pem").flush();
    ca_ = make_test_ca((dir_ / "ca").string(), {"127.0.0.1"});
    const std::string hashed = hashed_name(ca_.ca_file);
    if (hashed.empty()) {
      failure_ = "the CA could not be read";
      return;
    }
    fs::copy_file(ca_.ca_file, dir_ / "good" / hashed, fs::copy_options::overwrite_existing);
    {
      std::ofstream bundle(dir_ / "system-bundle.pem");
      bundle << std::ifstream(X509_get_default_cert_file()).rdbuf();
      bundle << std::ifstream(ca_.ca_file).rdbuf();
    }
    port_ = free_port();
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept",
                                 fmt::format("127.0.0.1:{}", port_), "-cert", ca_.cert_file, "-key",
                                 ca_.key_file, "-www"},
        dir_ / "s_server.log");
    if (!wait_for_text(dir_ / "s_server.log", "ACCEPT"))
      failure_ = "openssl s_server did not start";
  }

  const std::string& failure() const { return failure_; }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  // The five set-ups that must verify, as OpenSSL's own loading verifies them.
  std::vector<TrustCase> verifying_cases() const {
    const std::string missing = path("missing.pem");
    const std::string nowhere = path("nowhere");
    const std::string good = path("good");
    const std::string empty_dir = path("empty");
    const std::string empty_file = path("empty.pem");
    const auto part = [](const char* variable, const std::string& entry, const char* reason) {
      return fmt::format("the trust store's {} entry {} could not be read: {}", variable, entry,
                         reason);
    };
    return {
        {"a missing SSL_CERT_FILE beside a good SSL_CERT_DIR", missing, good, false,
         part("SSL_CERT_FILE", missing, "No such file or directory")},
        {"an empty SSL_CERT_FILE beside a good SSL_CERT_DIR", empty_file, good, false,
         part("SSL_CERT_FILE", empty_file, "no certificate in it")},
        {"a missing folder beside a good one", std::nullopt, nowhere + ":" + good, false,
         part("SSL_CERT_DIR", nowhere, "No such file or directory")},
        {"an empty folder beside a good one", std::nullopt, empty_dir + ":" + good, false,
         part("SSL_CERT_DIR", empty_dir, "no certificate in it")},
        {"the CA in the system's bundle beside a missing folder", std::nullopt, nowhere, true,
         part("SSL_CERT_DIR", nowhere, "No such file or directory")},
    };
  }

  // A store with no certificate that can be read.
  TrustCase empty_case() const {
    return {"no certificate anywhere", path("empty.pem"), path("empty") + ":" + path("nowhere"),
            false, ""};
  }

  static TrustOutcome lab_failure(const char* why) {
    TrustOutcome out;
    out.failure = why;
    return out;
  }

  // Runs one set-up in a child process of its own mount namespace.
  TrustOutcome run(const TrustCase& c) const {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return lab_failure("no pipe");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const TrustOutcome got = in_child(c);
      const std::string report = fmt::format("{}{}\n{}\n{}\n{}\n{}", got.program_verified ? 1 : 0,
                                             got.openssl_verified ? 1 : 0, got.problem, got.unread,
                                             got.failure, got.unread_log_lines);
      (void)!::write(pipe_fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    TrustOutcome out;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= report.size();) {
      const std::size_t end = std::min(report.find('\n', at), report.size());
      lines.push_back(report.substr(at, end - at));
      at = end + 1;
    }
    if (lines.size() < 5 || lines[0].size() != 2) return lab_failure("no report");
    out.program_verified = lines[0][0] == '1';
    out.openssl_verified = lines[0][1] == '1';
    out.problem = lines[1];
    out.unread = lines[2];
    out.failure = lines[3];
    out.unread_log_lines = std::atoi(lines[4].c_str());
    return out;
  }

 private:
  static std::string hashed_name(const std::string& pem) {
    FILE* file = std::fopen(pem.c_str(), "r");
    if (file == nullptr) return {};
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) return {};
    const unsigned long hash = X509_subject_name_hash(cert);
    X509_free(cert);
    return fmt::format("{:08x}.0", hash);
  }

  // In the child: the set-up's files and variables, then a handshake made with the program's
  // TLS configuration, and s_client's on the same variables.
  TrustOutcome in_child(const TrustCase& c) const {
    TrustOutcome out;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out.failure = "no mount namespace";
      return out;
    }
    if (c.ca_in_system_bundle &&
        ::mount(path("system-bundle.pem").c_str(), X509_get_default_cert_file(), nullptr, MS_BIND,
                nullptr) != 0) {
      out.failure = "the system's bundle could not be replaced";
      return out;
    }
    for (const auto& [name, value] :
         {std::pair{"SSL_CERT_FILE", c.cert_file}, std::pair{"SSL_CERT_DIR", c.cert_dir}}) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    static auto* logged = new std::vector<std::string>;  // NOLINT: this child's own
    tarnwick_core::start_logging_to([](std::string_view line) { logged->emplace_back(line); });
    (void)tarnwick_core::tls::system_trust_store(&out.problem, &out.unread);
    out.program_verified = handshake() && handshake();
    (void)tarnwick_core::tls::system_trust_store();
    for (const std::string& line : *logged)
      if (!c.unread.empty() && line.find(c.unread) != std::string::npos) ++out.unread_log_lines;
    out.openssl_verified =
        sh(fmt::format("openssl s_client -connect 127.0.0.1:{} -verify_return_error -verify_ip "
                       "127.0.0.1 </dev/null >/dev/null 2>&1",
                       port_)) == 0;
    return out;
  }

  bool handshake() const {
    auto config = tarnwick_core::tls::build_tls_client_config();
    if (!config) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool verified = false;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      SSL* ssl = SSL_new((*config)->native_handle());
      if (ssl != nullptr && tarnwick_core::tls::prepare_client_connection(ssl, "127.0.0.1") &&
          SSL_set_fd(ssl, fd) == 1)
        verified = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
    return verified;
  }

  std::filesystem::path dir_;
  TestCa ca_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
  std::string failure_;
};

}  // namespace tarnwick_test
