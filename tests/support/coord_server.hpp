// The coordination server double (tests/doubles/coord_server.py) as a child process of a
// test, with its control API. The child exits when this object goes (its stdin closes).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "support/double_process.hpp"

namespace tarnwick_test {

class CoordServer {
 public:
  struct Options {
    std::string devices_json = "[]";  // the devices file's content
    bool tls = false;                 // with a test CA made in `work_dir`
    std::string work_dir;             // where the devices file (and the CA) go
    // Run inside this network namespace (the control API is then reached inside it too),
    // listening for devices on `host`; a fixed `port` lets a restarted double take over.
    std::string netns;
    std::string host;
    int port = 0;
    // Serve TLS with this certificate and key instead of making a CA.
    std::string cert_file, key_file;
    // Setup keys /enroll accepts.
    std::vector<std::string> setup_keys;
  };

  explicit CoordServer(const Options& options);
  ~CoordServer();
  CoordServer(const CoordServer&) = delete;
  CoordServer& operator=(const CoordServer&) = delete;

  // From the ready line.
  const std::string& server_url() const { return server_url_; }
  const std::string& ca_file() const { return ca_file_; }
  int ws_port() const { return ws_port_; }

  // One call of the control API. Fails the test (by throwing) on a transport error; an error
  // status of the API comes back in `status` with its JSON.
  struct Reply {
    int status = 0;
    boost::json::value body;
  };
  Reply get(std::string_view path_and_query);
  Reply post(std::string_view path, const boost::json::value& body);

  // The count-th text frame of `type` the device sent (any type when empty); throws when it
  // does not come within `timeout_s`.
  boost::json::value wait_frame(std::string_view device, std::string_view type = {}, int count = 1,
                                double timeout_s = kDoubleWaitSeconds, std::string_view frame = {});
  // The count-th event of that kind for the device; throws on time-out.
  boost::json::value wait_event(std::string_view device, std::string_view event, int count = 1,
                                double timeout_s = kDoubleWaitSeconds);
  // Ends the double at once with SIGKILL, as a crash would: no close frames, no clean-up.
  void kill();

  boost::json::value messages(std::string_view device);
  boost::json::value events(std::string_view device);
  void push_text(std::string_view device, std::string_view text);
  void push_kind(std::string_view device, std::string_view kind, const boost::json::value& args);
  void set_auth(std::string_view device, const boost::json::value& mode);
  // While held, the device's signals reach no one.
  void hold_signals(std::string_view device, bool hold);

 private:
  Reply request(std::string_view method, std::string_view target, const std::string& body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string netns_;
  std::string control_host_;
  int control_port_ = 0;
  int ws_port_ = 0;
  std::string server_url_;
  std::string ca_file_;
};

// A certificate authority and a server certificate for `names` made in `dir` by the double's
// helper (the files of tests/doubles/tls_ca.py).
struct TestCa {
  std::string ca_file, cert_file, key_file;
};
TestCa make_test_ca(const std::string& dir, const std::vector<std::string>& names);

// A CA file that does not sign the double's own certificate.
std::string make_unrelated_ca(const std::string& dir);

}  // namespace tarnwick_test
