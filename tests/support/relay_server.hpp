// The relay double (tests/doubles/relay_server.py) as a child process of a test, with its
// control API. The child exits when this object goes (its stdin closes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "support/double_process.hpp"

namespace tarnwick_test {

class RelayServer {
 public:
  struct Options {
    // The devices file's content: [{"name", "token" (hex), "relay_id" (hex) or
    // "public_key_b64"}].
    std::string devices_json = "[]";
    bool tls = false;      // with a test CA made in `work_dir`
    std::string work_dir;  // where the devices file (and the CA) go
    // Run inside this network namespace, listening on `host`.
    std::string netns;
    std::string host;
    // Serve TLS with this certificate and key instead of making a CA.
    std::string cert_file, key_file;
  };

  explicit RelayServer(const Options& options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // From the ready line: the URL a grant names, and the CA file with `tls`.
  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return ca_file_; }

  ControlReply get(std::string_view path_and_query);
  ControlReply post(std::string_view path, const boost::json::value& body);

  // The count-th binary frame the device sent whose first byte is `type` (any when negative),
  // among those after `after`; throws when it does not come within `timeout_s`.
  boost::json::value wait_frame(std::string_view device, int type = -1, int count = 1,
                                std::int64_t after = 0, double timeout_s = kDoubleWaitSeconds);
  // The count-th event of that kind for the device after `after`; throws on time-out.
  boost::json::value wait_event(std::string_view device, std::string_view event, int count = 1,
                                std::int64_t after = 0, double timeout_s = kDoubleWaitSeconds);
  boost::json::value events(std::string_view device);
  // The double's event and frame counter now.
  std::int64_t seq();

  // How the device's next hellos are answered: {"mode": "check" | "reply" (with "hex") |
  // "text" (with "text") | "close" | "silent"}.
  void on_hello(std::string_view device, const boost::json::object& how);
  // One binary message to the device's accepted connection.
  void send(std::string_view device, std::span<const std::uint8_t> bytes);
  // A clean WebSocket close of the device's accepted connection.
  void close(std::string_view device);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string netns_;
  std::string control_host_;
  int control_port_ = 0;
  std::string url_;
  std::string ca_file_;
};

std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick_test
