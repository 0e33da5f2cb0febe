// The program's log as a person reads it: a process of its own (the log is the process's)
// starts as the program does, fails an enrolment, a device sign-in, an admin sign-in and an
// admin call against a port that refuses, and a control channel's connect there; then it counts
// the file's lines that carry no time, and the failed calls that left no line.
#include "program_log.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "admin_commands/admin_commands.hpp"
#include "bridge/command.hpp"
#include "config/log.hpp"
#include "config/version.hpp"
#include "config_agent/control_loop.hpp"
#include "enrolment/enrolment_commands.hpp"
#include "runtime/blocking_roles.hpp"
#include "tunnel_link/helper_link.hpp"
#include "util/files.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tc = tarnwick_core;
using namespace std::chrono_literals;

// Runs the real command handlers and the control channel against a loopback port that refuses, and
// judges them only by what reaches the log file. One background thread drives the io_context,
// while the calling thread starts each coroutine, waits for it and rereads the file. The count of
// " failed: " before and after a call tells whether that call logged its failure. The control
// channel is started last, and its log line is awaited by polling.
class NoDesktop final : public tarnwick_app::ShellServices {
 public:
  tc::Result<void> open_url(std::string_view) override { return tc::fail("no browser here"); }
  void notify(std::string_view, std::string_view) override {}
};

// A log that can't be read gives an empty text, so it counts as holding no matches.
std::string read_log(const fs::path& log) {
  auto text = tc::read_file(log);
  return text ? *text : std::string();
}

// The search resumes one character past each match, so overlapping matches count too: "aa" in
// "aaa" gives 2.
std::size_t count_text(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The result goes out through the optional, which stays empty until the body returns; a body that
// throws therefore leaves it empty.
asio::awaitable<void> answer_into(std::optional<tarnwick_app::CommandResult>& out,
                                  asio::awaitable<tarnwick_app::CommandResult> body) {
  out.emplace(co_await std::move(body));
}

}  // namespace

[[noreturn]] int run_program_log(const fs::path& dir) {
  const fs::path log = dir / "tarnwick.log";
  const fs::path config = dir / "config";
  tc::start_logging_at(log);
  tc::install_panic_hook();
  tc::log_line(tc::start_line("Tarnwick", tc::kClientVersion, config, "configuration folder"));

  asio::io_context io;
  // Without this guard run() could return before the first coroutine is spawned, and nothing would
  // then execute.
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  // A port that refuses: bound, never listening.
  asio::ip::tcp::socket closed(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Port 0 above lets the kernel pick a free port, so the number is read back here. The socket
  // stays open to the end, which keeps the port taken.
  const std::string dead = fmt::format("http://127.0.0.1:{}", closed.local_endpoint().port());

  tc::runtime::BlockingRoles pools;
  tc::tunnel_link::HelperLink link(io.get_executor(),
                                   []() -> tc::Result<tc::tunnel_link::HelperChild> {
                                     return tc::fail("no tunnel helper in this benchmark");
                                   });
  NoDesktop desktop;
  tarnwick_app::CommandContext ctx{link, pools, config, desktop};

  // Doubled braces are fmt's escape for single ones, so each formatted row ends up as one plain
  // JSON object.
  const struct {
    tarnwick_app::CommandTable table;
    const char* name;
    std::string args;
  } calls[] = {
      {tarnwick_app::enrolment_commands(), "wg_enroll",
       fmt::format(R"({{"serverUrl":"{}","setupKey":"sk-bench","deviceName":"bench"}})", dead)},
      {tarnwick_app::enrolment_commands(), "wg_device_sign_in", "{}"},
      {tarnwick_app::admin_commands(), "admin_login",
       fmt::format(R"({{"serverUrl":"{}","username":"admin","password":"pw-bench"}})", dead)},
      {tarnwick_app::admin_commands(), "admin_list_users",
       fmt::format(R"({{"serverUrl":"{}","token":"tok-bench"}})", dead)},
  };
  int unlogged = 0;
  for (const auto& c : calls) {
    const std::size_t before = count_text(read_log(log), " failed: ");
    std::optional<tarnwick_app::CommandResult> out;
    // A name missing from its table leaves the result empty, so it counts as a failure without a
    // line instead of dropping out of the total.
    for (const auto& entry : c.table) {
      if (entry.name != c.name) continue;
      auto done =
          asio::co_spawn(io, answer_into(out, entry.handler(ctx, c.args)), asio::use_future);
      if (done.wait_for(60s) != std::future_status::ready) out.reset();
    }
    const bool failed = !out || !out->ok();
    // With 2 matches before the call, a third means its failure was logged; still 2 adds one here.
    if (failed && count_text(read_log(log), " failed: ") == before) ++unlogged;
  }

  // The control channel's connect to the refusing port.
  tc::ConfigAgentInputs inputs;
  inputs.server_url = dead;
  inputs.device_token = "tok-bench";
  // 43 characters and one pad are the base64 length of 32 bytes.
  inputs.own_public_key_b64 = std::string(43, 'A') + "=";
  inputs.listen_port = 51820;
  inputs.handlers = std::make_shared<tc::PushHandlers>();
  inputs.control_outbox = std::make_shared<tc::ControlOutboxQueue>(tc::kControlOutboxCapacity);
  inputs.agent_stop = std::make_shared<tc::runtime::StopSignal>();
  tc::ConfigAgentEnv env;
  env.connect_step_deadline = 2s;
  const tc::ConfigAgentHandle agent =
      tc::start_config_agent(io.get_executor(), std::move(inputs), std::move(env));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (read_log(log).find("config agent disconnected") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop may have ended on its 30 s limit, so the file is read once more to decide.
  const bool connect_logged = read_log(log).find("config agent disconnected") != std::string::npos;
  agent.stop();

  int untimed = 0;
  std::istringstream lines(read_log(log));
  // Each physical line is judged alone, so a message spread over several lines adds one for every
  // line lacking its own time.
  for (std::string line; std::getline(lines, line);) untimed += tc::line_after_time(line) ? 0 : 1;
  if (!connect_logged) std::printf("(the failed connect left no line)\n");
  std::printf(
      "program log lines without a time, after a start, a failed enrolment and a failed "
      "connect: %d\n",
      untimed);
  std::printf("failures of enrolment, sign-in and admin calls that leave no log line, of 4: %d\n",
              unlogged);
  // _Exit doesn't flush stdio buffers, so piped output would be lost without this.
  std::fflush(stdout);
  // The agent's task and the pools' threads still hold references: end here.
  std::_Exit(0);
}
