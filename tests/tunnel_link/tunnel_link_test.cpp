// The socket pair between the desktop program and its tunnel helper: the records both ways,
// the helper's service against hostile records, and the helper program itself (it runs only
// with its socket, starts again with a fixed environment, sends its log lines to the program,
// ends with the socket, and links no GUI library).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "config/version.hpp"
#include "runtime/io_thread.hpp"
#include "support/local_helper.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/app_state.hpp"
#include "tunnel_link/event_sender.hpp"
#include "tunnel_link/helper_link.hpp"
#include "tunnel_link/helper_service.hpp"
#include "tunnel_link/messages.hpp"
#include "tunnel_link/oom_kills.hpp"
#include "tunnel_link/orphan_helpers.hpp"
#include "tunnel_link/supervisor.hpp"

#ifndef TARNWICK_HELPER
#error "TARNWICK_HELPER must name the tunnel helper"
#endif

namespace tarnwick_core::tunnel_link {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

TunnelConfig secret_config() {
  TunnelConfig c;
  c.private_key_b64 = "cHJpdmF0ZS1rZXktb2YtdGhlLWRldmljZS0zMmI=";
  c.device_token = "tok-secret";
  c.device_id = "dev-1";
  c.server_url = "https://coord.test";
  c.tunnel_address = "100.64.0.7";
  c.tunnel_prefix = 10;
  c.listen_port = 41641;
  return c;
}

TEST(TunnelLinkRecords, RequestsRoundTripWithTheirSecrets) {
  Request start;
  start.id = 7;
  start.kind = RequestKind::kStart;
  start.config = secret_config();
  start.settings.exit_node = "off";
  start.settings.mesh_mtu = 1300;
  start.settings.relay_only = true;
  auto back = read_request(write_request(start));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->id, 7u);
  EXPECT_EQ(back->kind, RequestKind::kStart);
  EXPECT_EQ(back->config, start.config);
  EXPECT_EQ(back->settings, start.settings);

  for (RequestKind kind : {RequestKind::kStop, RequestKind::kStatus}) {
    Request r;
    r.id = 1ull << 60;
    r.kind = kind;
    auto read = read_request(write_request(r));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->kind, kind);
    EXPECT_EQ(read->id, r.id);
  }
}

TEST(TunnelLinkRecords, HelperMessagesRoundTrip) {
  using Kind = HelperMessage::Kind;
  std::vector<HelperMessage> cases;
  auto add = [&](Kind kind, std::uint64_t id, std::string text) {
    HelperMessage m;
    m.kind = kind;
    m.id = id;
    m.text = std::move(text);
    cases.push_back(m);
    return &cases.back();
  };
  add(Kind::kPart, 3, "{\"peers\":[");
  add(Kind::kValue, 3, "]}");
  add(Kind::kError, 4, "Tunnel already running; stop it first");
  add(Kind::kLog, 0, "[tarnwick] a line with \"quotes\" and \x1b escapes");
  add(Kind::kServerVersion, 0, "2.4.1");
  HelperMessage* control = add(Kind::kControl, 0, "");
  control->down_since = 1700000000;
  control->last_error = "connection refused";
  add(Kind::kControl, 0, "")->rejected = true;
  add(Kind::kLoginExpiry, 0, "")->login_expires_at = 1800000000;
  add(Kind::kLoginExpiry, 0, "");
  for (const HelperMessage& m : cases) {
    const std::string record = write_helper_message(m);
    auto back = read_helper_message(record);
    ASSERT_TRUE(back.ok()) << record << ": " << back.error();
    EXPECT_EQ(back->kind, m.kind) << record;
    EXPECT_EQ(back->id, m.id) << record;
    EXPECT_EQ(back->text, m.text) << record;
    EXPECT_EQ(back->down_since, m.down_since) << record;
    EXPECT_EQ(back->last_error, m.last_error) << record;
    EXPECT_EQ(back->rejected, m.rejected) << record;
    EXPECT_EQ(back->login_expires_at, m.login_expires_at) << record;
  }
}

TEST(TunnelLinkRecords, LongValuesComeInPiecesThatNeverCutACharacter) {
  // Three-byte characters placed so that a cut at the piece size would fall inside one.
  std::string value(kReplyPiece - 1, 'a');
  for (int i = 0; i < 30000; ++i) value += "\xe2\x82\xac\"";
  const std::vector<std::string> records = reply_records(9, value);
  ASSERT_GT(records.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_LE(records[i].size(), kMaxRecord);
    auto m = read_helper_message(records[i]);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->id, 9u);
    EXPECT_EQ(m->kind,
              i + 1 == records.size() ? HelperMessage::Kind::kValue : HelperMessage::Kind::kPart);
    joined += m->text;
  }
  EXPECT_EQ(joined, value);
  // A short value, and an empty one, are one record.
  EXPECT_EQ(reply_records(1, "null").size(), 1u);
  EXPECT_EQ(read_helper_message(reply_records(1, "").at(0))->kind, HelperMessage::Kind::kValue);
}

// Records a hostile or broken sender might write, and what the reader says of each.
struct Hostile {
  std::string record;
  std::string error;
};

const std::vector<Hostile>& hostile_requests() {
  static const std::vector<Hostile> cases = {
      {"", "unreadable request: "},
      {"not json", "unreadable request: "},
      {R"({"id":1,"request":"status"} trailing)", "unreadable request: "},
      {R"({"id":1,"id":2,"request":"status"})", "unreadable request: duplicate field `id`"},
      {R"({"id":1.5,"request":"status"})", "unreadable request: "},
      {R"({"id":-1,"request":"status"})", "unreadable request: "},
      {R"({"request":"status"})", "unreadable request: missing field `id`"},
      {R"({"id":1,"request":"reboot"})", "unknown request `reboot`"},
      {R"({"id":1,"request":"start\n[tarnwick] forged"})",
       "unknown request `start\\n[tarnwick] forged`"},
      {R"({"id":1,"request":"start"})", "unreadable request: missing field `config`"},
      {R"({"id":1,"request":"start","config":{}})", "unreadable request: missing field `settings`"},
      {R"({"id":1,"request":"start","config":{"listen_port":70000},"settings":{}})",
       "unreadable request: "},
      {R"({"id":1,"request":"stop","config":{}})",
       "unreadable request: `stop` takes no configuration"},
      {std::string(kMaxRecord + 1, ' '), "request too long"},
  };
  return cases;
}

TEST(TunnelLinkRecords, HostileRequestsAreRefusedWithAClearError) {
  for (const Hostile& c : hostile_requests()) {
    auto read = read_request(c.record);
    ASSERT_FALSE(read.ok()) << c.record.substr(0, 80);
    EXPECT_EQ(read.error().rfind(c.error, 0), 0u)
        << c.record.substr(0, 80) << " -> " << read.error();
  }
  // An error never quotes the record's secrets.
  auto bad = read_request(
      R"({"id":1,"request":"start","config":{"device_token":"tok-secret","listen_port":"x"},"settings":{}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().find("tok-secret"), std::string::npos) << bad.error();
}

TEST(TunnelLinkRecords, HostileHelperRecordsAreRefused) {
  for (const char* record : {
           R"({"id":1})",
           R"({"id":1,"part":"a","value":"b"})",
           R"({"event":"log"})",
           R"({"event":"control"})",
           R"({"event":"log","text":"x","id":3})",
           R"({"event":"shutdown"})",
           R"({"part":"x"})",
       }) {
    EXPECT_FALSE(read_helper_message(record).ok()) << record;
  }
}

// The program's end of a socket pair whose other end the service serves on a thread.
class ServiceSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    program_ = pair[0];
    helper_ = pair[1];
    events_ = std::make_shared<EventSender>(helper_);
    ServiceEnv env = tarnwick_test::LocalHelper::quiet_env();
    env.events = events_;
    served_ =
        asio::co_spawn(io_.executor(), serve(helper_, state_, std::move(env)), asio::use_future);
  }
  void TearDown() override {
    if (program_ >= 0) ::close(program_);
    EXPECT_EQ(served_.wait_for(30s), std::future_status::ready);
    ::close(helper_);
  }

  void send(const std::string& record) {
    ASSERT_EQ(::send(program_, record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
  }
  // The next record from the service (a minute at most).
  std::string next() {
    pollfd p{program_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "<nothing>";
    std::string buffer(kMaxRecord, '\0');
    const ssize_t n = ::recv(program_, buffer.data(), buffer.size(), 0);
    return n < 0 ? "<error>" : buffer.substr(0, static_cast<std::size_t>(n));
  }
  HelperMessage next_message() {
    auto m = read_helper_message(next());
    EXPECT_TRUE(m.ok()) << m.error();
    return m ? *m : HelperMessage{};
  }

  runtime::IoThread io_;
  AppState state_;
  int program_ = -1;
  int helper_ = -1;
  std::shared_ptr<EventSender> events_;
  std::future<void> served_;
};

HelperMessage log_event(std::string text) {
  HelperMessage m;
  m.kind = HelperMessage::Kind::kLog;
  m.text = std::move(text);
  return m;
}

HelperMessage control_event(std::uint64_t down_since) {
  HelperMessage m;
  m.kind = HelperMessage::Kind::kControl;
  m.down_since = down_since;
  return m;
}

// Log lines put into the helper's end until it takes no more (nobody reads), then a few
// through `events`, which cannot fit either. How many lines there were in all.
int fill_with_lines(EventSender& events) {
  int sent = 0;
  for (;;) {
    const std::string record =
        write_helper_message(log_event(fmt::format("[tarnwick] line {}", sent)));
    if (::send(events.fd(), record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    ++sent;
  }
  for (int i = 0; i < 5; ++i) events.send(log_event(fmt::format("[tarnwick] line {}", sent++)));
  return sent;
}

TEST_F(ServiceSocket, EventsThatFindTheSocketFullAreCountedOrHeldNeverSilentlyLost) {
  const int sent = fill_with_lines(*events_);
  // State events while full: only the newest of a kind is kept.
  events_->send(control_event(1));
  events_->send(control_event(2));

  // The program reads again. Every line it got, then a line with the count of the others,
  // then the newest control state; the service's own retry sends them without any request.
  int lines = 0;
  std::uint64_t dropped = 0;
  std::vector<std::uint64_t> controls;
  while (controls.empty()) {
    const HelperMessage m = next_message();
    if (m.kind == HelperMessage::Kind::kControl) {
      controls.push_back(m.down_since);
      continue;
    }
    ASSERT_EQ(m.kind, HelperMessage::Kind::kLog) << m.text;
    ASSERT_EQ(dropped, 0u) << "a line after the count: " << m.text;
    if (m.text.rfind("[tarnwick] line ", 0) == 0) {
      EXPECT_EQ(m.text, fmt::format("[tarnwick] line {}", lines));
      ++lines;
      continue;
    }
    unsigned long long count = 0;
    ASSERT_EQ(std::sscanf(m.text.c_str(), "[tarnwick] tunnel helper: %llu log lines were", &count),
              1)
        << m.text;
    EXPECT_EQ(m.text, dropped_lines_line(count));
    dropped = count;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(lines) + dropped, static_cast<std::uint64_t>(sent));
  EXPECT_EQ(controls, std::vector<std::uint64_t>{2});
  // Nothing waits any longer; the next line goes out as it is.
  EXPECT_TRUE(events_->flush());
  events_->send(log_event("[tarnwick] after"));
  EXPECT_EQ(next_message().text, "[tarnwick] after");
}

TEST_F(ServiceSocket, HostileRecordsGetAnErrorAndChangeNothing) {
  for (const Hostile& c : hostile_requests()) {
    send(c.record);
    const HelperMessage m = next_message();
    EXPECT_EQ(m.kind, HelperMessage::Kind::kError) << c.record.substr(0, 80);
    EXPECT_EQ(m.id, 0u);
    EXPECT_EQ(m.text.rfind(c.error, 0), 0u) << c.record.substr(0, 80) << " -> " << m.text;
  }
  // Longer than the service reads at all.
  send(std::string(kMaxRecord + 100, 'x'));
  HelperMessage m = next_message();
  EXPECT_EQ(m.text, fmt::format("request too long (over {} bytes)", kMaxRecord));
  EXPECT_FALSE(state_.tunnel_wanted.load());
  EXPECT_EQ(state_.running_tunnel(), nullptr);
  // And the service still answers.
  Request status;
  status.id = 42;
  send(write_request(status));
  m = next_message();
  EXPECT_EQ(m.kind, HelperMessage::Kind::kValue);
  EXPECT_EQ(m.id, 42u);
  EXPECT_EQ(json::parse(m.text).at("running"), false);
}

// A program that sends and does not read: the service goes on reading (no send of the
// program's blocks), answers past the waiting bound are dropped and counted, every request is
// accounted for as an answer or in a count, and the service answers the next one as ever.
TEST_F(ServiceSocket, AProgramThatDoesNotReadLosesAnswersNotTheService) {
  timeval limit{10, 0};
  ASSERT_EQ(::setsockopt(program_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  constexpr std::uint64_t kSent = 2000;
  Request status;
  for (std::uint64_t i = 1; i <= kSent; ++i) {
    status.id = i;
    send(write_request(status));
  }
  std::uint64_t answered = 0;
  std::uint64_t dropped = 0;
  while (answered + dropped < kSent) {
    const HelperMessage m = next_message();
    if (m.kind == HelperMessage::Kind::kLog) {
      unsigned long long count = 0;
      ASSERT_EQ(std::sscanf(m.text.c_str(), "[tarnwick] tunnel helper: %llu answer", &count), 1)
          << m.text << " after " << answered << " answers";
      EXPECT_EQ(m.text, dropped_answers_line(count));
      dropped += count;
      continue;
    }
    ASSERT_TRUE(m.kind == HelperMessage::Kind::kValue || m.kind == HelperMessage::Kind::kError)
        << m.text;
    ++answered;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(answered + dropped, kSent);
  status.id = kSent + 1;
  send(write_request(status));
  const HelperMessage m = next_message();
  EXPECT_EQ(m.kind, HelperMessage::Kind::kValue);
  EXPECT_EQ(m.id, kSent + 1);
  // Under its lock: the service's own thread may be storing to it.
  EXPECT_EQ(state_.running_tunnel(), nullptr);
}

// A request whose deadline has passed is dropped unrun, however harmless it would be.
TEST_F(ServiceSocket, ARequestPastItsDeadlineIsDroppedUnrun) {
  Request start;
  start.id = 5;
  start.kind = RequestKind::kStart;
  start.config = secret_config();
  start.deadline_ms = monotonic_ms() - 1;
  send(write_request(start));
  HelperMessage m = next_message();
  EXPECT_EQ(m.kind, HelperMessage::Kind::kError);
  EXPECT_EQ(m.id, 5u);
  EXPECT_EQ(m.text, "the program gave up on this request");
  EXPECT_FALSE(state_.tunnel_wanted.load());
  // One with time left runs.
  Request status;
  status.id = 6;
  status.deadline_ms = monotonic_ms() + 60000;
  send(write_request(status));
  m = next_message();
  EXPECT_EQ(m.kind, HelperMessage::Kind::kValue);
  EXPECT_EQ(m.id, 6u);
}

TEST_F(ServiceSocket, AClosedSocketEndsTheServiceAndUnwantsTheTunnel) {
  state_.tunnel_wanted = true;
  ::close(program_);
  program_ = -1;
  ASSERT_EQ(served_.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(state_.tunnel_wanted.load());
}

// Runs `body` on `executor` and waits for its result.
template <class T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  asio::co_spawn(
      executor,
      [](asio::awaitable<T> b, std::promise<T>& p) -> asio::awaitable<void> {
        p.set_value(co_await std::move(b));
      }(std::move(body), promise),
      asio::detached);
  return result.get();
}

TEST(TunnelLinkLink, AHelperThatEndsFailsItsRequestsAndTheNextStartStartsAnother) {
  tarnwick_test::LocalHelper helper;
  runtime::IoThread io;
  ASSERT_TRUE(helper.link().ensure_started().ok());
  const json::value empty = json::parse(
      R"({"running":false,"peers":[],"restarts":0,"relay_connected":false,"peer_list_received":false,"failed":false,"failure":null,"resolver_handover":null,"resolver_handover_failure":null,"exit_node_failure":null,"journal_warning":null,"reconnecting":false})");
  EXPECT_EQ(json::parse(run_on(io.executor(), helper.link().status())), empty);
  helper.link().close();
  EXPECT_FALSE(helper.link().connected());
  // Without a helper: no tunnel runs, and no helper is started to say so.
  EXPECT_EQ(json::parse(run_on(io.executor(), helper.link().status())), empty);
  EXPECT_EQ(helper.connects(), 1);
  // A start starts a new one, which refuses this configuration.
  TunnelConfig incomplete;
  auto started = run_on(io.executor(), helper.link().start(incomplete, {}));
  EXPECT_FALSE(started.ok());
  EXPECT_EQ(helper.connects(), 2);
  EXPECT_FALSE(helper.link().state().tunnel_wanted.load());
}

TEST(TunnelLinkLink, AHelperThatCannotBeStartedIsAClearError) {
  const std::string program = "/opt/t/libexec/tarnwick-helper";
  EXPECT_EQ(helper_start_error(program, EACCES, 1000)
                .rfind("cannot start the tunnel helper /opt/t/libexec/tarnwick-helper: permission "
                       "denied. Only members of the group `tarnwick` may run tunnels: add this "
                       "user to it (sudo usermod -aG tarnwick ",
                       0),
            0u);
  // As root the group is never the cause.
  EXPECT_EQ(helper_start_error(program, EACCES, 0),
            "cannot start the tunnel helper /opt/t/libexec/tarnwick-helper: permission denied, "
            "even as root");
  EXPECT_EQ(missing_helper_error(
                {"/opt/t/libexec/tarnwick/tarnwick-helper", "/opt/t/bin/tarnwick-helper"}),
            "cannot start the tunnel helper: none at /opt/t/libexec/tarnwick/tarnwick-helper or "
            "/opt/t/bin/tarnwick-helper; install Tarnwick again");
  auto missing = spawn_helper("/nonexistent/tarnwick-helper");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "cannot start the tunnel helper: none at /nonexistent/tarnwick-helper; install "
            "Tarnwick again");
}

// A refused start as a user of its own, in a mount namespace whose group and user files list
// it (or not) in the group, with a helper that only the group may run: the text the link gives.
// The process holds no supplementary group, as a window started before the user was added.
// `through_sg`: the process runs the helper through `sg tarnwick` instead, as the text advises,
// and tells whether it ran.
std::string refused_start_text(bool listed, bool through_sg = false) {
  constexpr uid_t kUser = 64983;
  constexpr gid_t kGroup = 64984;
  tarnwick_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::filesystem::path helper = dir / "tarnwick-helper";
  std::filesystem::copy_file("/bin/true", helper);
  if (::chown(helper.c_str(), 0, kGroup) != 0 || ::chmod(helper.c_str(), 0750) != 0) return {};
  const auto with_line = [&](const char* system, const std::string& line, const char* name) {
    std::ifstream in(system);
    std::ofstream out(dir / name);
    for (std::string l; std::getline(in, l);) {
      if (!l.starts_with("tarnwick:") && !l.starts_with("tarnwick-t:")) out << l << "\n";
    }
    out << line << "\n";
  };
  with_line("/etc/passwd",
            fmt::format("tarnwick-t:x:{}:{}::/nonexistent:/usr/sbin/nologin", kUser, kUser),
            "passwd");
  with_line("/etc/group", fmt::format("tarnwick:x:{}:{}", kGroup, listed ? "tarnwick-t" : ""),
            "group");
  // sg takes the members from the shadow group file where it has the group.
  const bool shadowed = std::filesystem::exists("/etc/gshadow");
  if (shadowed)
    with_line("/etc/gshadow", fmt::format("tarnwick:!::{}", listed ? "tarnwick-t" : ""), "gshadow");
  int answer[2];
  if (::pipe(answer) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    const auto bind = [&](const char* name, const char* over) {
      return ::mount((dir / name).c_str(), over, nullptr, MS_BIND, nullptr) == 0;
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !bind("passwd", "/etc/passwd") || !bind("group", "/etc/group") ||
        (shadowed && !bind("gshadow", "/etc/gshadow")) || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(1);
    }
    std::string text;
    if (through_sg) {
      const std::string command = helper.string();
      char* argv[] = {const_cast<char*>("sg"), const_cast<char*>("tarnwick"),
                      const_cast<char*>(command.c_str()), nullptr};
      pid_t pid = 0;
      int status = 0;
      const bool ran = ::posix_spawn(&pid, "/usr/bin/sg", nullptr, nullptr, argv, environ) == 0 &&
                       ::waitpid(pid, &status, 0) == pid;
      text = ran && WIFEXITED(status) && WEXITSTATUS(status) == 0
                 ? "ran"
                 : fmt::format("sg ended with wait status {}", status);
    } else {
      auto started = spawn_helper(helper);
      text = started ? std::string("started") : started.error();
    }
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(answer[0]);
  ::waitpid(child, nullptr, 0);
  const std::string prefix = "cannot start the tunnel helper " + helper.string() + ": ";
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

TEST(TunnelLinkLink, APermissionDeniedStartTellsAUserOutsideTheGroupFromAnOlderProcess) {
  EXPECT_EQ(refused_start_text(false),
            "permission denied. Only members of the group `tarnwick` may run tunnels: add this "
            "user to it (sudo usermod -aG tarnwick tarnwick-t), then log in again");
  // The process inherited its groups from a login older than the membership, whenever it
  // started; started through sg it holds the group. The program named is the one that runs.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(refused_start_text(true),
            fmt::format("permission denied. This login of tarnwick-t started before tarnwick-t "
                        "joined the group `tarnwick`, and only a login started since holds it: "
                        "log out and in again, then start Tarnwick; or quit Tarnwick from its "
                        "tray and start it from a terminal with `sg tarnwick {}`",
                        program.string()));
  // What it advises works: started through sg, the same process runs the group's helper.
  EXPECT_EQ(refused_start_text(true, true), "ran");
}

// A start the system refuses (the group, a missing file) is written to the program's log as
// the page is told it, once per refused start, and a start that works writes nothing of it.
TEST(TunnelLinkLink, ARefusedStartIsWrittenToTheLog) {
  boost::asio::io_context io;
  std::vector<std::string> lines;
  LinkEvents events;
  events.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  const std::string refusal = helper_start_error("/opt/t/libexec/tarnwick-helper", EACCES, 1);
  HelperLink link(
      io.get_executor(), [&refusal]() -> Result<HelperChild> { return Error{refusal}; }, events);
  for (int i = 0; i < 2; ++i) {
    const Result<void> started = link.ensure_started();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), refusal);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[tarnwick] " + refusal, "[tarnwick] " + refusal}));
}

// --- The helper program ---------------------------------------------------------------------

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) out += fmt::format("\n<exit {}>", status);
  return out;
}

// Which processes are helpers whose program is gone: by name, first argument and real user,
// with the program they name.
TEST(TunnelHelperOrphans, ReadFromTheProcFiles) {
  using namespace std::string_literals;
  const std::string status =
      "Name:\ttarnwick-helper\nUmask:\t0022\nUid:\t1000\t1000\t1000\t1000\nNSpid:\t77\n";
  const std::string args = "tarnwick-helper\0/run/user/1000/tarnwick/journal\0--program=4242\0"s;
  const struct {
    const char* name;
    std::string stat;
    std::string cmdline;
    std::optional<pid_t> parent;  // none: not a helper
    std::optional<pid_t> program;
  } cases[] = {
      {"started by 4242, still its child", "77 (tarnwick-helper) S 4242 77 77 0", args, 4242, 4242},
      {"orphaned: parent is init", "77 (tarnwick-helper) T 1 77 77 0", args, 1, 4242},
      {"a name with a parenthesis is another process", "77 (tarnwick-helper) x) S 1 77", args,
       std::nullopt, std::nullopt},
      {"another program", "77 (bash) S 1 77 77", "bash\0"s, std::nullopt, std::nullopt},
      {"a helper that names no program", "77 (tarnwick-helper) S 1 77", "tarnwick-helper\0\0"s, 1,
       std::nullopt},
      {"a helper whose first argument is something else", "77 (tarnwick-helper) S 1 77",
       "/usr/bin/python3\0--program=4242\0"s, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = read_helper_process(c.stat, c.cmdline, status);
    ASSERT_EQ(seen.has_value(), c.parent.has_value());
    if (!seen) continue;
    EXPECT_EQ(seen->parent, *c.parent);
    EXPECT_EQ(seen->program, c.program);
    EXPECT_EQ(seen->uid, 1000u);
    EXPECT_EQ(seen->pid_namespaces, 1u);
  }
}

// A process's PID namespaces, from that of /proc down to its own: only a helper of the
// finder's own namespace (one number) is looked at.
TEST(TunnelHelperOrphans, PidNamespacesFromTheStatusFile) {
  const struct {
    const char* status;
    std::size_t count;
  } cases[] = {
      {"Name:\ttarnwick-helper\nNStgid:\t77\nNSpid:\t77\nNSpgid:\t77\n", 1},
      {"Name:\ttarnwick-helper\nNSpid:\t4242\t3\nNSpgid:\t4242\t1\n", 2},
      {"Name:\ttarnwick-helper\nNSpid:\t9\t8\t2", 3},
      {"Name:\ttarnwick-helper\nPid:\t77\n", 0},      // a kernel that does not say
      {"Name:\ttarnwick-helper\nNSpid:\t77 x\n", 0},  // not numbers
      {"NSpid:\t77\n", 0},                            // not a line of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(pid_namespace_count(c.status), c.count);
  }
}

// Where the kernel counts its out-of-memory kills for a process's memory cgroup, v2 and v1.
TEST(TunnelHelperOom, CountersAndTheirFiles) {
  const struct {
    const char* proc_cgroup;
    std::optional<std::string> file;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope/memory.events"},
      {"12:pids:/\n4:memory:/process_api/78b2\n0::/\n",
       "/sys/fs/cgroup/memory/process_api/78b2/memory.oom_control"},
      {"5:cpu,memory:/a:b\n", "/sys/fs/cgroup/memory/a:b/memory.oom_control"},
      {"0::/../../etc\n", std::nullopt},
      {"4:cpu:/x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proc_cgroup);
    const auto file = oom_kill_file(c.proc_cgroup, "/sys/fs/cgroup");
    ASSERT_EQ(file.has_value(), c.file.has_value());
    if (file) {
      EXPECT_EQ(file->string(), *c.file);
    }
  }
  EXPECT_EQ(parse_oom_kills("low 0\nhigh 0\nmax 12\noom 3\noom_kill 2\noom_group_kill 0\n"), 2u);
  EXPECT_EQ(parse_oom_kills("oom_kill_disable 0\nunder_oom 0\noom_kill 7\n"), 7u);
  EXPECT_EQ(parse_oom_kills("oom_kill_disable 0\nunder_oom 0\n"), std::nullopt);
  EXPECT_EQ(parse_oom_kills("oom_kill x\n"), std::nullopt);
  EXPECT_EQ(helper_exit_text(SIGKILL, true),
            "killed by signal 9; the kernel's out-of-memory killer ended a process of its group "
            "at that time");
  EXPECT_EQ(helper_exit_text(SIGKILL, false), "killed by signal 9");
}

// Whether the out-of-memory killer ended a helper: the count of the cgroup it started in is
// read again (on cgroup v1 a dead helper shows only the root cgroup, which counts the host's
// kills); one moved to another cgroup since counts that cgroup's kills from zero.
TEST(TunnelHelperOom, AKillIsCountedInTheCgroupTheHelperStartedIn) {
  const std::filesystem::path root = "/sys/fs/cgroup";
  const OomCount v1_start{root / "memory/user/1000/memory.oom_control", 3};
  const OomCount v1_root{root / "memory/memory.oom_control", 40};
  const OomCount v2_start{root / "user.slice/app.scope/memory.events", 0};
  const OomCount v2_root{root / "memory.events", 9};
  const OomCount moved{root / "user.slice/other.scope/memory.events", 1};
  const OomCount moved_quiet{root / "user.slice/other.scope/memory.events", 0};
  const struct {
    const char* name;
    std::optional<OomCount> at_start;
    std::optional<std::uint64_t> start_file_now;
    std::optional<OomCount> at_end;
    bool killed;
  } cases[] = {
      {"v1: grew in its own cgroup, the dead helper shown in the root", v1_start, 4, v1_root, true},
      {"v1: the root's kills are not the helper's", v1_start, 3, v1_root, false},
      {"v2: grew, the dead helper still in its cgroup", v2_start, 1, OomCount{v2_start.file, 1},
       true},
      {"v2: no kill", v2_start, 0, v2_start, false},
      {"moved after its start to a cgroup with a kill", v2_start, 0, moved, true},
      {"moved to a cgroup without one", v2_start, 0, moved_quiet, false},
      {"nothing known at its start, a kill where it died", std::nullopt, std::nullopt, moved, true},
      {"nothing known at its start, only the v2 root seen", std::nullopt, std::nullopt, v2_root,
       false},
      {"its start file unreadable now", v1_start, std::nullopt, v1_root, false},
      {"nothing readable", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oom_kill_seen(c.at_start, c.start_file_now, c.at_end, root), c.killed);
  }
}

TEST(TunnelHelperProgram, RunsOnlyWithItsSocket) {
  // Started by hand (descriptor 3 missing, a file, a stream socket): it says why and ends.
  const std::string helper = TARNWICK_HELPER;
  for (const std::string& redirect : {std::string(" 3>&-"), std::string(" 3</dev/null")}) {
    const std::string out = run_output("exec " + helper + redirect + " 2>&1");
    EXPECT_NE(out.find("runs only when the program starts it"), std::string::npos) << out;
    EXPECT_NE(out.find("<exit 512>"), std::string::npos) << out;
  }
}

// Starts the helper as the program does, but with an environment a user might plant and
// `ipv6_switch` added; checks its answer to a hostile record, the environment it runs with
// and its end with the socket.
void check_helper_program(const std::string& ipv6_switch, const std::string& environment) {
  SCOPED_TRACE(ipv6_switch);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  // Started the way the program starts it, but with an environment a user might plant.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pair[1], 3);
    char a0[] = "tarnwick-helper";
    char* argv[] = {a0, nullptr};
    char e0[] = "GTK_MODULES=/tmp/evil.so";
    char e1[] = "LD_PRELOAD=/tmp/evil.so";
    char e2[] = "XDG_DATA_HOME=/tmp/elsewhere";
    char e3[] = "PATH=/tmp/bin";
    std::string e4 = ipv6_switch;
    char* envp[] = {e0, e1, e2, e3, e4.empty() ? nullptr : e4.data(), nullptr};
    ::execve(TARNWICK_HELPER, argv, envp);
    ::_exit(127);
  }
  ::close(pair[1]);
  const int fd = pair[0];
  auto receive = [fd]() -> std::string {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "<nothing>";
    std::string buffer(kMaxRecord, '\0');
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    return n <= 0 ? "<end>" : buffer.substr(0, static_cast<std::size_t>(n));
  };
  // A hostile record: an error answer and a log line, in either order, after the start's line
  // (which helper of which user: several users' helpers share the program's log).
  const std::string bad = R"({"id":1,"request":"reboot"})";
  ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
  bool answered = false;
  bool logged = false;
  bool started = false;
  const std::string start =
      fmt::format("[tarnwick] tunnel helper {} started: process {}, user ", kClientVersion, pid);
  for (int i = 0; i < 3; ++i) {
    auto m = read_helper_message(receive());
    ASSERT_TRUE(m.ok()) << m.error();
    if (m->kind == HelperMessage::Kind::kError) answered = m->text == "unknown request `reboot`";
    if (m->kind == HelperMessage::Kind::kLog && m->text.starts_with(start)) {
      started = m->text.find(", journal folder ") != std::string::npos;
    } else if (m->kind == HelperMessage::Kind::kLog) {
      logged = m->text == "[tarnwick] tunnel helper refused a request: unknown request `reboot`";
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(logged);
  EXPECT_TRUE(started);

  std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
  std::stringstream environ_text;
  environ_text << environ_file.rdbuf();
  EXPECT_EQ(environ_text.str(), environment);

  // The program goes away: the helper ends.
  ::close(fd);
  int status = -1;
  for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 100);
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TunnelHelperProgram, FixedEnvironmentLogLinesAndEndWithTheSocket) {
  using namespace std::string_literals;
  const std::string fixed = "PATH=/usr/sbin:/usr/bin:/sbin:/bin\0LC_ALL=C\0"s;
  check_helper_program("", fixed);
  // The one switch the helper keeps, in the one form it keeps it in.
  check_helper_program("TARNWICK_DISABLE_IPV6_PEERS= yes",
                       fixed + "TARNWICK_DISABLE_IPV6_PEERS=1\0"s);
  check_helper_program("TARNWICK_DISABLE_IPV6_PEERS=0", fixed);
}

// A helper that ends at once: the start's error and the line say how it ended and what it
// wrote on its standard error.
TEST(TunnelHelperProgram, OneThatEndsAtOnceIsReportedWithItsStatusAndStandardError) {
  const std::string script = ::testing::TempDir() + "tarnwick-helper-ends-at-once";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho 'first line' >&2\necho 'cannot load: \033[31mbad' >&2\nexit 3\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  runtime::IoThread io;
  std::promise<HelperEnd> reported;
  bool told = false;
  LinkEvents events;
  // The first end only: the second helper's end is news too.
  events.ended = [&reported, &told](const HelperEnd& end) {
    if (!std::exchange(told, true)) reported.set_value(end);
  };
  HelperLink link(
      io.executor(), [&script] { return spawn_helper(script); }, std::move(events));
  auto started = run_on(io.executor(), link.start(secret_config(), {}));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "the tunnel helper ended at once (exited with status 3): first line; cannot load: "
            "\\x1b[31mbad");
  auto end = reported.get_future();
  ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
  const HelperEnd e = end.get();
  EXPECT_EQ(e.how, "exited with status 3");
  EXPECT_TRUE(e.at_start);
  EXPECT_EQ(helper_end_line(e, false),
            "[tarnwick] the tunnel helper ended (exited with status 3) - its last lines: first "
            "line; cannot load: \\x1b[31mbad");
  EXPECT_FALSE(link.state().tunnel_wanted.load());

  // One that ran longer than a second did not end "at once", even though it never answered
  // (a start can make the device and then die).
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nsleep 1.5\nexit 3\n";
  }
  auto later = run_on(io.executor(), link.start(secret_config(), {}));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "the tunnel helper ended (exited with status 3)");

  // Without an execute bit the cause is said as it is, for root as for anyone.
  ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
  auto refused = spawn_helper(script);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "cannot start the tunnel helper " + script +
                                 ": the file has no execute bit; install Tarnwick again");
  ::unlink(script.c_str());
}

TEST(TunnelHelperProgram, RunsUnderItsOwnName) {
  auto child = spawn_helper(TARNWICK_HELPER);
  ASSERT_TRUE(child.ok()) << child.error();
  // It answers once it has started itself again with its fixed environment.
  Request status;
  status.id = 1;
  const std::string record = write_request(status);
  ASSERT_EQ(::send(child->fd, record.data(), record.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(record.size()));
  pollfd p{child->fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  std::ifstream comm("/proc/" + std::to_string(child->pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "tarnwick-helper");
  // The program that started it is named in its arguments across its restart with a clean
  // environment: it is no orphan while this process is its parent.
  const auto read = [&child](const char* file) {
    std::ifstream in("/proc/" + std::to_string(child->pid) + "/" + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const auto seen = read_helper_process(read("stat"), read("cmdline"), read("status"));
  ASSERT_TRUE(seen.has_value()) << read("cmdline");
  EXPECT_EQ(seen->program, ::getpid());
  EXPECT_EQ(seen->parent, ::getpid());
  EXPECT_EQ(seen->uid, ::getuid());
  const std::vector<pid_t> orphans = orphaned_helpers();
  EXPECT_EQ(std::count(orphans.begin(), orphans.end(), child->pid), 0);
  ::close(child->fd);
  int status_code = 0;
  ASSERT_EQ(::waitpid(child->pid, &status_code, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << status_code;
  ::close(child->stderr_fd);
}

TEST(TunnelHelperProgram, LinksNoGuiOrKeyringLibrary) {
  const std::string libraries = run_output(std::string("ldd ") + TARNWICK_HELPER);
  ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
  for (const char* name : {"gtk", "gdk", "glib", "gio", "gobject", "webkit", "javascriptcore",
                           "secret", "notify", "ayatana", "appindicator", "dbus"}) {
    EXPECT_EQ(libraries.find(name), std::string::npos) << name << " in\n" << libraries;
  }
}

}  // namespace
}  // namespace tarnwick_core::tunnel_link
