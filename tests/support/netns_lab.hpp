// Building blocks of tests that run real programs in network namespaces they make: a child
// process killed by its own pid when the test ends, shell commands, log file waits, and a
// set of namespaces with names unique to the run that are removed whatever the outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick_test {

// Runs a command through /bin/sh; its exit code, or -1.
int sh(const std::string& command);

// Runs a command through /bin/sh; its standard output.
std::string capture(const std::string& command);

std::string read_file(const std::filesystem::path& path);

// How often `text` occurs in the file.
int count_in_file(const std::filesystem::path& path, const std::string& text);

// Waits (generously, polling) until the file contains `text` at least `count` times.
bool wait_for_text(const std::filesystem::path& path, const std::string& text, int count = 1,
                   std::chrono::seconds limit = std::chrono::seconds(30));

// A fresh WireGuard key pair as standard base64 texts.
struct Keys {
  std::string priv, pub;
};
Keys new_keys();

// A background process with its standard output and error in a file, and optionally a pipe
// to its standard input. Stopped with SIGTERM (then SIGKILL) when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log,
        bool with_stdin = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Writes one line to the process's standard input (when it has the pipe).
  void send(const std::string& line);
  // Waits for the process to end by itself; its exit code, or -1.
  int wait();
  void stop();

 private:
  int pid_ = -1;
  int in_ = -1;
};

// The coordination server's NAT probe service: the double `script`
// (doubles/probe_responder.py) in the namespace `ns`, answering on `address`:`port` (a
// device's stun_port, 8788 unless its configuration says otherwise), its lines in `log`. Null
// when it did not say it was ready within 20 s.
std::unique_ptr<Child> start_probe_responder(const std::string& script, const std::string& ns,
                                             const std::string& address, int port,
                                             const std::filesystem::path& log);

// Moves the calling thread into the network namespace `ns`. With `resolv_conf` also into a
// mount namespace of its own where that file is /etc/resolv.conf, and `hosts` /etc/hosts, so
// that name lookups made there ask the namespace's own name server (and `nsswitch`
// /etc/nsswitch.conf). Threads it starts later
// inherit both. False when a step failed.
bool enter_namespace(const std::string& ns, const std::filesystem::path& resolv_conf = {},
                     const std::filesystem::path& hosts = {},
                     const std::filesystem::path& nsswitch = {});

// Network namespaces of one test. Names are "tw" + a tag + the process id + a counter, so
// parallel runs never meet; every namespace made is deleted by the destructor.
class NetnsLab {
 public:
  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Makes a namespace with its loopback up; its name, or empty on failure.
  std::string add();
  // A veth pair between two namespaces, each end with its address ("192.168.1.1/24") and up.
  // The ends are named `if_a` and `if_b`.
  bool link(const std::string& ns_a, const std::string& if_a, const std::string& address_a,
            const std::string& ns_b, const std::string& if_b, const std::string& address_b);
  // Runs `command` inside `ns` through /bin/sh; its exit code.
  int exec(const std::string& ns, const std::string& command);

 private:
  std::string prefix_;
  int made_ = 0;
  std::vector<std::string> names_;
};

}  // namespace tarnwick_test
