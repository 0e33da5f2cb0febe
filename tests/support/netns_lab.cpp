#include "support/netns_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "util/base64.hpp"

extern char** environ;

namespace tarnwick_test {

using namespace std::chrono_literals;

bool enter_namespace(const std::string& ns, const std::filesystem::path& resolv_conf,
                     const std::filesystem::path& hosts, const std::filesystem::path& nsswitch) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  if (!entered || resolv_conf.empty()) return entered;
  const auto bind = [](const std::filesystem::path& file, const char* over) {
    return ::mount(file.c_str(), over, nullptr, MS_BIND, nullptr) == 0;
  };
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         bind(resolv_conf, "/etc/resolv.conf") && (hosts.empty() || bind(hosts, "/etc/hosts")) &&
         (nsswitch.empty() || bind(nsswitch, "/etc/nsswitch.conf"));
}

int sh(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int count_in_file(const std::filesystem::path& path, const std::string& text) {
  const std::string s = read_file(path);
  int n = 0;
  for (auto pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + 1)) ++n;
  return n;
}

bool wait_for_text(const std::filesystem::path& path, const std::string& text, int count,
                   std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (count_in_file(path, text) >= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::unique_ptr<Child> start_probe_responder(const std::string& script, const std::string& ns,
                                             const std::string& address, int port,
                                             const std::filesystem::path& log) {
  auto responder = std::make_unique<Child>(
      std::vector<std::string>{"ip", "netns", "exec", ns, "/usr/bin/python3", script, "--address",
                               address, "--port", std::to_string(port)},
      log);
  if (!responder->started() || !wait_for_text(log, "\"port\"", 1, 20s)) return nullptr;
  return responder;
}

Keys new_keys() {
  tarnwick_core::crypto::X25519Key k{};
  tarnwick_core::crypto::random_bytes(k);
  return {tarnwick_core::base64_encode(k),
          tarnwick_core::base64_encode(tarnwick_core::crypto::x25519_public_key(k))};
}

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& log,
             bool with_stdin) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipefd[2] = {-1, -1};
  if (with_stdin && ::pipe2(pipefd, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipefd[0], 0);
    in_ = pipefd[1];
  }
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  if (pipefd[0] >= 0) ::close(pipefd[0]);
}

void Child::send(const std::string& line) {
  const std::string text = line + "\n";
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

Child::~Child() {
  stop();
}

int Child::wait() {
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::stop() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(20ms);
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

NetnsLab::NetnsLab() {
  static std::atomic<int> labs{0};
  prefix_ = fmt::format("tw{}x{}", ::getpid(), labs++);
}

NetnsLab::~NetnsLab() {
  for (const auto& name : names_) (void)sh(fmt::format("ip netns del {} 2>/dev/null", name));
}

std::string NetnsLab::add() {
  // A name of ours can be taken by what a killed run of the same process ID left behind; that
  // one is passed over, not removed: it may as well be another PID namespace's running test.
  std::string name;
  for (int tries = 0;; ++tries) {
    name = fmt::format("{}n{}", prefix_, made_++);
    if (sh(fmt::format("ip netns add {} 2>/dev/null", name)) == 0) break;
    if (tries == 100) return {};
  }
  names_.push_back(name);
  if (exec(name, "ip link set lo up") != 0) return {};
  return name;
}

bool NetnsLab::link(const std::string& ns_a, const std::string& if_a, const std::string& address_a,
                    const std::string& ns_b, const std::string& if_b,
                    const std::string& address_b) {
  if (sh(fmt::format("ip -n {} link add {} type veth peer name {} netns {}", ns_a, if_a, if_b,
                     ns_b)) != 0)
    return false;
  for (const auto& [ns, dev, address] :
       {std::tuple{ns_a, if_a, address_a}, std::tuple{ns_b, if_b, address_b}}) {
    if (sh(fmt::format("ip -n {} addr add {} dev {}", ns, address, dev)) != 0) return false;
    if (sh(fmt::format("ip -n {} link set {} up", ns, dev)) != 0) return false;
  }
  return true;
}

int NetnsLab::exec(const std::string& ns, const std::string& command) {
  return sh(fmt::format("ip netns exec {} sh -c '{}'", ns, command));
}

}  // namespace tarnwick_test
