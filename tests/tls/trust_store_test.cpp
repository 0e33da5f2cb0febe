// The trust store the variables name: one that cannot be read, or holds no certificate, is
// said so with its file or folder; a bundle with a broken part keeps its good certificates.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/coord_server.hpp"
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

TEST(TrustStore, AStoreThatCannotBeUsedIsNamedAndAGoodPartIsKept) {
  Variables variables;
  const fs::path dir = fs::temp_directory_path() / ("trust-store-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const tarnwick_test::TestCa ca = tarnwick_test::make_test_ca((dir / "ca").string(), {"x"});
  std::stringstream pem;
  pem << std::ifstream(ca.ca_file).rdbuf();
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string broken_block =
      "-----BEGIN CERTIFICATE-----\nnot base64 at all !!\n-----END CERTIFICATE-----\n";
  const struct {
    const char* what;
    std::string file;
    const char* reason;  // empty: usable
    int certificates;
  } cases[] = {
      {"empty", write("empty.pem", ""), "no certificate in it", 0},
      {"garbage", write("garbage.pem", "hello\nworld\n"), "no certificate in it", 0},
      {"only a broken block", write("broken.pem", broken_block), "no certificate in it", 0},
      {"missing", (dir / "missing.pem").string(), "No such file or directory", 0},
      {"a broken block before a good one", write("half.pem", broken_block + pem.str()), "", 1},
      {"good", ca.ca_file, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    std::string problem;
    const TrustStore store = system_trust_store(&problem);
    ASSERT_TRUE(store);
    EXPECT_EQ(certificates_in(store), c.certificates);
    if (*c.reason == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem,
                "the trust store in SSL_CERT_FILE=" + c.file + " could not be read: " + c.reason);
    }
  }

  // A folder named by SSL_CERT_DIR that holds no hashed certificate, then one that is missing.
  ::setenv("SSL_CERT_FILE", ca.ca_file.c_str(), 1);
  for (const auto& [folder, reason] :
       {std::pair{dir.string(), "no certificate in it"},
        std::pair{(dir / "nowhere").string(), "No such file or directory"}}) {
    ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
    std::string problem;
    (void)system_trust_store(&problem);
    EXPECT_EQ(problem, "the trust store in SSL_CERT_DIR=" + folder +
                           " could not be read: " + std::string(reason));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick_core::tls
