// tarnwick-helper: the tunnel helper. The desktop program starts it with one end of a socket
// pair as descriptor 3 and asks it over that socket to start, stop and report the tunnel.
// It alone holds the network capabilities (installed 0750 root:tarnwick with file
// capabilities), so it trusts nothing of the user who started it: it runs only with the
// socket, replaces its environment with a fixed one, closes every other descriptor, keeps no
// log file (its lines go to the program's log), reads no configuration of its own (the
// program sends the configuration and the secrets) and loads nothing. When the program closes
// its end, the helper takes the tunnel down and ends.
//
// Its first argument is the folder of the journals of host changes (a folder of the user's
// runtime directory that the program names); run as root it uses /run/tarnwick when it is
// empty or missing. Before it serves, it undoes what helpers that died left on the host. The
// next, "--program=PID", names the program that started it, so that a later program can tell
// a helper whose program is gone (tunnel_link/orphan_helpers.hpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "config/log.hpp"
#include "config/version.hpp"
#include "config_agent/control_status.hpp"
#include "control_msg/client_msg.hpp"
#include "platform/open_files.hpp"
#include "tunnel/app_state.hpp"
#include "tunnel/host_journal.hpp"
#include "tunnel/start.hpp"
#include "tunnel_link/event_sender.hpp"
#include "tunnel_link/helper_service.hpp"

namespace {

namespace asio = boost::asio;
namespace tc = tarnwick_core;
namespace link = tarnwick_core::tunnel_link;

constexpr int kSocket = 3;

bool is_link_socket(int fd) {
  int type = 0;
  int domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return type == SOCK_SEQPACKET && domain == AF_UNIX;
}

// The whole environment of the helper and of every command it runs, with the one switch the
// program may pass on: peer connections over IPv4 only.
char kName[] = "tarnwick-helper";
char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char kLocale[] = "LC_ALL=C";
char kNoIpv6Peers[] = "TARNWICK_DISABLE_IPV6_PEERS=1";

std::vector<char*> fixed_environment(bool no_ipv6_peers) {
  std::vector<char*> env = {kPath, kLocale};
  if (no_ipv6_peers) env.push_back(kNoIpv6Peers);
  env.push_back(nullptr);
  return env;
}

bool environment_is(const std::vector<char*>& wanted) {
  std::size_t i = 0;
  for (; environ[i] != nullptr; ++i) {
    if (wanted[i] == nullptr || std::strcmp(environ[i], wanted[i]) != 0) return false;
  }
  return wanted[i] == nullptr;
}

// Clearing `environ` would leave the caller's strings in the process's memory (and in
// /proc/<pid>/environ): the helper starts itself again with the fixed list instead. The
// socket stays open across the exec; everything else is closed first. The arguments (the
// journal folder, the program that started it) go along.
void fix_environment(int argc, char** argv) {
  const char* switch_value = std::getenv("TARNWICK_DISABLE_IPV6_PEERS");
  const std::vector<char*> wanted = fixed_environment(tc::tunnel::ipv6_peers_disabled(
      switch_value ? std::optional<std::string_view>(switch_value) : std::nullopt));
  if (environment_is(wanted)) return;
  std::vector<char*> args = {kName};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execve("/proc/self/exe", args.data(), wanted.data());
  std::fprintf(stderr, "tarnwick-helper: cannot restart with a clean environment: %s\n",
               std::strerror(errno));
  std::_Exit(2);
}

void forward_control_change(link::EventSender& events, tc::ControlChange change) {
  link::HelperMessage m;
  switch (change) {
    case tc::ControlChange::kConnection:
      m.kind = link::HelperMessage::Kind::kControl;
      m.down_since = tc::control_down_since();
      m.last_error = tc::control_last_error();
      m.rejected = tc::control_rejected();
      break;
    case tc::ControlChange::kServerVersion:
      m.kind = link::HelperMessage::Kind::kServerVersion;
      m.text = tc::known_server_version().value_or("");
      break;
    case tc::ControlChange::kLoginExpiry: {
      m.kind = link::HelperMessage::Kind::kLoginExpiry;
      const std::int64_t at = tc::login_expires_at();
      if (at != tc::kNoLoginExpiry) m.login_expires_at = at;
      break;
    }
  }
  events.send(m);
}

// The journal folder: the one the program named, else /run/tarnwick for root; empty with the
// reason in `why` when there is none to keep.
std::filesystem::path journal_folder(const char* named, std::string& why) {
  std::filesystem::path folder;
  if (named != nullptr && named[0] != '\0') {
    folder = named;
  } else if (::geteuid() == 0) {
    folder = tc::tunnel::kRootJournalDir;
  } else {
    why = "the program named no folder for it";
    return {};
  }
  auto prepared = tc::tunnel::prepare_journal_folder(folder);
  if (!prepared) {
    why = prepared.error();
    return {};
  }
  return *prepared;
}

}  // namespace

int main(int argc, char** argv) {
  if (!is_link_socket(kSocket)) {
    std::fputs(
        "tarnwick-helper: the tunnel helper of the Tarnwick desktop program runs only when the "
        "program starts it\n",
        stderr);
    return 2;
  }
  ::close_range(kSocket + 1, ~0U, 0);
  char* const named_folder = argc > 1 ? argv[1] : nullptr;
  fix_environment(argc, argv);
  // Started again through /proc/self/exe, the process would be called "exe".
  ::prctl(PR_SET_NAME, kName, 0, 0, 0);
  // The commands the tunnel runs (ip, nft, resolvectl) must not hold the program's socket.
  ::fcntl(kSocket, F_SETFD, FD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  auto events = std::make_shared<link::EventSender>(kSocket);
  tc::start_logging_to([events](std::string_view line) {
    link::HelperMessage m;
    m.kind = link::HelperMessage::Kind::kLog;
    m.text.assign(line);
    events->send(m);
  });
  tc::observe_control_status(
      [events](tc::ControlChange change) { forward_control_change(*events, change); });
  tc::store_client_version(tc::kClientVersion);
  // The tunnel and its service gateway hold a descriptor per connection and per peer path:
  // the usual soft limit of 1024 is too low for them.
  if (auto raised = tc::platform::raise_open_file_limit(); !raised) {
    tc::log_line("[tarnwick] could not raise the open-file limit: {}", raised.error());
  }

  std::string no_journal;
  const std::filesystem::path journal_dir = journal_folder(named_folder, no_journal);
  tc::log_line(tc::start_line("tunnel helper", tc::kClientVersion, journal_dir, "journal folder"));
  if (journal_dir.empty()) {
    tc::log_line("[tarnwick] tunnel helper: keeps no journal of host changes: {}", no_journal);
  }

  asio::io_context io;
  tc::AppState state;
  // SIGTERM or SIGINT end the helper the way a closed socket does: the tunnel comes down first.
  // Only the reading half is shut, so that the lines of that teardown still reach the program.
  asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) ::shutdown(kSocket, SHUT_RD);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named: g++ 12 destroys a temporary argument of a co_await expression twice.
        link::ServiceEnv env;
        env.events = events;
        env.journal_dir = journal_dir;
        if (journal_dir.empty()) env.journal_trouble = no_journal;
        co_await link::serve(kSocket, state, env);
        signals.cancel();
        io.stop();
      },
      asio::detached);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& worker : workers) worker.join();
  // Detached tasks of the ended run may still hold references into `state`: end here.
  std::fflush(nullptr);
  std::_Exit(0);
}
