// The two clients of the coordination server (the TLS configuration of the control channel
// and the relay, and the HTTP client of enrolment and sign-in) refuse a server that offers
// only TLS 1.1, against openssl s_server, even where the machine's OpenSSL configuration
// would let a client speak it; the same server offering TLS 1.2 is accepted, so the refusal
// is the version's and not the trust's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/coro.hpp"
#include "support/free_port.hpp"
#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"
#include "tls/http_client.hpp"
#include "tls/tls_config.hpp"

namespace tarnwick_core::tls {
namespace {

// A client's OpenSSL defaults as a machine may have lowered them: every version from TLS 1.0,
// at security level 0.
constexpr const char* kLoweredConfig = R"(openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1
CipherString = DEFAULT:@SECLEVEL=0
)";

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The version a handshake from `ctx` agreed on with the server at `port`; 0 when it failed.
int handshake_version(SSL_CTX* ctx, std::uint16_t port, bool check_name) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  if (!ssl) return 0;
  if (check_name && !prepare_client_connection(ssl.get(), "127.0.0.1")) return 0;
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  SSL_set_fd(ssl.get(), fd);
  const int version = SSL_connect(ssl.get()) == 1 ? SSL_version(ssl.get()) : 0;
  ERR_clear_error();
  ::close(fd);
  return version;
}

class OldTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tarnwick_test::sh(fmt::format(
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                  "-subj /CN=coordination -addext subjectAltName=IP:127.0.0.1 -keyout {} "
                  "-out {} 2>/dev/null",
                  key_.string(), cert_.string())),
              0);
    std::ofstream(config_) << kLoweredConfig;
    ASSERT_EQ(CONF_modules_load_file(config_.c_str(), nullptr, 0), 1);
    // The server's certificate is the whole system store of this process.
    ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);
  }

  // openssl s_server offering only `version` ("-tls1_1"), at security level 0.
  std::unique_ptr<tarnwick_test::Child> serve(const char* version, std::uint16_t port) {
    const std::filesystem::path log = dir_ / fmt::format("s_server{}.log", version);
    auto server = std::make_unique<tarnwick_test::Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept",
                                 fmt::format("127.0.0.1:{}", port), "-cert", cert_.string(), "-key",
                                 key_.string(), version, "-cipher", "DEFAULT@SECLEVEL=0", "-www"},
        log);
    EXPECT_TRUE(tarnwick_test::wait_for_text(log, "ACCEPT")) << "s_server did not start";
    return server;
  }

  tarnwick_test::TempDir dir_;
  const std::filesystem::path key_ = dir_ / "key.pem";
  const std::filesystem::path cert_ = dir_ / "cert.pem";
  const std::filesystem::path config_ = dir_ / "lowered.cnf";
};

TEST_F(OldTls, AServerOfferingOnlyTls11IsRefusedByBothClients) {
  const struct {
    const char* version;
    bool accepted;
  } cases[] = {{"-tls1_1", false}, {"-tls1_2", true}};
  for (const auto& c : cases) {
    const std::uint16_t port = tarnwick_test::free_port();
    const auto server = serve(c.version, port);

    // A client with only the machine's defaults speaks to it: the refusal below is ours.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> plain(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
    EXPECT_NE(handshake_version(plain.get(), port, false), 0) << c.version;

    auto config = build_tls_client_config();
    ASSERT_TRUE(config) << config.error();
    const int agreed = handshake_version((*config)->native_handle(), port, true);
    if (c.accepted) {
      EXPECT_EQ(agreed, TLS1_2_VERSION) << c.version;
    } else {
      EXPECT_EQ(agreed, 0) << c.version;
    }

    const std::string url = fmt::format("https://127.0.0.1:{}/", port);
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(20);
    boost::asio::io_context ioc;
    const auto client = coordination_http_client();
    const Result<HttpResponse> reply = tarnwick_test::run_to_end(ioc, client->send(request));
    if (c.accepted) {
      ASSERT_TRUE(reply) << c.version << ": " << reply.error();
      EXPECT_EQ(reply->status, 200) << c.version;
    } else {
      ASSERT_FALSE(reply) << c.version;
      EXPECT_TRUE(reply.error().starts_with(
          fmt::format("could not reach the server at 127.0.0.1:{} securely: ", port)))
          << reply.error();
    }
  }
}

}  // namespace
}  // namespace tarnwick_core::tls
