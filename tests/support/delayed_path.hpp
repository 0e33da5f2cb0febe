// A network namespace whose path to servers is slow, as a distant or badly served one is:
// names beginning "slow" resolve after 200 ms through a name server of the test's own,
// names beginning "never" never resolve, names beginning "empty" have no address, names
// beginning "revive" resolve only once revive_file() exists, and relays hold the start of each
// connection and the first bytes of its answer. Threads that resolve names there must see the
// namespace's resolver configuration: NsIo takes resolv_conf() for that.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_test {

class DelayedPath {
 public:
  // `records`: names the name server answers from the start, as lines of a hosts file (all
  // of a name's lines, in their order).
  explicit DelayedPath(const std::string& records = {});
  ~DelayedPath();
  DelayedPath(const DelayedPath&) = delete;
  DelayedPath& operator=(const DelayedPath&) = delete;

  // Empty when the namespace and its name server are up, otherwise what went wrong.
  const std::string& failure() const { return failure_; }
  const std::string& ns() const { return ns_; }
  const std::filesystem::path& resolv_conf() const { return resolv_conf_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Made by a test when the name server is to start answering "revive" names.
  std::filesystem::path revive_file() const { return dir_.path() / "revived"; }

  // Starts `args` inside the namespace and answers its first line of output (empty when it
  // printed none). It stops when the lab goes.
  std::string start(const std::vector<std::string>& args);
  // A relay on 127.0.0.1 of the namespace to 127.0.0.1:`port` there, holding each connect
  // and each first answer `delay_ms`; its port, 0 when it did not start.
  int relay_to(int port, int delay_ms = 200);
  // The queries the name server has been asked since the last call, as it prints them
  // ("<first label> <type number>"); does not wait for more.
  std::vector<std::string> name_server_queries();

 private:
  struct Process {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
  };
  NetnsLab lab_;
  TempDir dir_;
  std::string ns_;
  std::filesystem::path resolv_conf_;
  std::vector<Process> processes_;
  std::string failure_;
  std::string queries_;  // what the name server printed that is not a whole line yet
};

}  // namespace tarnwick_test
