// The trust store the variables name, built as OpenSSL builds it: a part that cannot be read,
// or holds no certificate, is named with its file or folder and costs the others nothing; a
// bundle with a broken part keeps its good certificates.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "support/coord_server.hpp"
#include "support/trust_oracle.hpp"
#include "tls/tls_config.hpp"

namespace tarnwick_core::tls {
namespace {

namespace fs = std::filesystem;

// The certificates a store holds in memory (a hashed folder's are read only when needed).
int certificates_in(const TrustStore& store) {
  int n = 0;
  const auto* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  return n;
}

struct Variables {
  Variables() { clear(); }
  ~Variables() { clear(); }
  static void clear() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
};

// Each file the variables name that cannot be read is named; the store is refused only when
// no certificate at all is left in it. The folder beside is empty, so that the machine's own
// folder plays no part.
TEST(TrustStore, AnUnreadablePartIsNamedAndOnlyAnEmptyStoreIsAProblem) {
  Variables variables;
  const fs::path dir = fs::temp_directory_path() / ("trust-store-" + std::to_string(::getpid()));
  fs::create_directories(dir / "no-hashes");
  const tarnwick_test::TestCa ca = tarnwick_test::make_test_ca((dir / "ca").string(), {"x"});
  std::stringstream pem;
  pem << std::ifstream(ca.ca_file).rdbuf();
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string broken_block =
      "-----BEGIN CERTIFICATE-----\nnot base64 at all !!\n-----END CERTIFICATE-----\n";
  const std::string folder = (dir / "no-hashes").string();
  const std::string folder_part =
      "the trust store's SSL_CERT_DIR entry " + folder + " could not be read: no certificate in it";
  const struct {
    const char* what;
    std::string file;
    const char* reason;  // empty: read
    int certificates;
  } cases[] = {
      {"empty", write("empty.pem", ""), "no certificate in it", 0},
      {"garbage", write("garbage.pem", "hello\nworld\n"), "no certificate in it", 0},
      {"only a broken block", write("broken.pem", broken_block), "no certificate in it", 0},
      {"missing", (dir / "missing.pem").string(), "No such file or directory", 0},
      {"a broken block before a good one", write("half.pem", broken_block + pem.str()), "", 1},
      {"good", ca.ca_file, "", 1},
  };
  ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    std::string problem;
    std::string unread;
    const TrustStore store = system_trust_store(&problem, &unread);
    ASSERT_TRUE(store);
    EXPECT_EQ(certificates_in(store), c.certificates);
    const std::string expected_unread =
        *c.reason == '\0' ? folder_part
                          : "the trust store's SSL_CERT_FILE entry " + c.file +
                                " could not be read: " + c.reason + "; " + folder_part;
    EXPECT_EQ(unread, expected_unread);
    EXPECT_EQ(problem, c.certificates == 0
                           ? "the trust store holds no certificate - " + expected_unread
                           : "");
  }
  fs::remove_all(dir);
}

// The five set-ups where a part cannot be read beside a good one verify, as `openssl
// s_client` verifies on the same files, and name the part that was not read, once in the
// log however often the store is used; a store with
// no certificate that can be read verifies with neither, and is the program's problem.
TEST(TrustStore, AStoreWithAnUnreadablePartVerifiesAsOpensslDoes) {
  const fs::path dir = fs::temp_directory_path() / ("trust-lab-" + std::to_string(::getpid()));
  {
    tarnwick_test::TrustLab lab(dir);
    ASSERT_EQ(lab.failure(), "");
    for (const tarnwick_test::TrustCase& c : lab.verifying_cases()) {
      SCOPED_TRACE(c.what);
      const tarnwick_test::TrustOutcome got = lab.run(c);
      ASSERT_EQ(got.failure, "");
      EXPECT_TRUE(got.openssl_verified);
      EXPECT_TRUE(got.program_verified);
      EXPECT_EQ(got.problem, "");
      EXPECT_EQ(got.unread, c.unread);
      EXPECT_EQ(got.unread_log_lines, 1);
    }
    const tarnwick_test::TrustOutcome empty = lab.run(lab.empty_case());
    ASSERT_EQ(empty.failure, "");
    EXPECT_FALSE(empty.openssl_verified);
    EXPECT_FALSE(empty.program_verified);
    EXPECT_EQ(empty.problem,
              fmt::format("the trust store holds no certificate - the trust store's SSL_CERT_FILE "
                          "entry {} could not be read: no certificate in it; the trust store's "
                          "SSL_CERT_DIR entry {} could not be read: no certificate in it; the "
                          "trust store's SSL_CERT_DIR entry {} could not be read: No such file or "
                          "directory",
                          lab.path("empty.pem"), lab.path("empty"), lab.path("nowhere")));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick_core::tls
