// Opening a peer from the window: as a remote session in the sibling SSH client (through the
// session host shipped with the program, or the separately installed client's tarnssh://
// handler) or as a web page in the user's browser.
//
// Nothing the page sends reaches an opener unchecked: the host must parse as a bare IP
// literal, the protocol and scheme come from fixed lists, and the opener gets one built
// link as its only argument, so no text can turn into an option or a shell word. The answer
// waits for the opener's exit status, so that a link nothing could open is reported; an
// opener that waits on the browser it started counts as opened once the wait's limit has
// passed. Under sudo openers run as the desktop user.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "bridge/command_args.hpp"
#include "bridge/here_commands.hpp"
#include "bridge/link_commands.hpp"
#include "util/ip_network.hpp"
#include "util/percent_encode.hpp"

namespace tarnwick_app {
namespace fs = std::filesystem;

namespace {

constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
constexpr const char* kRunuser = "/usr/sbin/runuser";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// Argv for `target` run as the desktop user when the program runs under sudo.
std::vector<std::string> as_desktop_user(std::vector<std::string> argv) {
  std::optional<DesktopUser> user = desktop_user_from_sudo();
  if (!user) return argv;
  std::vector<std::string> wrapped = {kRunuser, "-u", user->name, "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// What failed, in the words of the opener's caller: "could not start the session" or "could
// not open the link", with what the program that failed said about it. xdg-open ends with 3
// when nothing on the desktop is set up to open the link, which is what a person can mend.
Result<void> launch(ShellServices& shell, std::vector<std::string> argv, std::string_view failure,
                    bool xdg_open = false) {
  Result<OpenerEnd> ended = shell.run_opener(as_desktop_user(std::move(argv)), kOpenerWaitLimit);
  if (!ended) return tarnwick_core::fail("could not run open: {}", ended.error());
  // Still running at the limit: the opener is waiting on what it opened.
  if (!ended->wait_status || exited_cleanly(*ended->wait_status)) return {};
  const int status = *ended->wait_status;
  const std::string how = fmt::format("{} ({})", failure, exit_status_text(status));
  if (std::optional<std::string> said = first_error_line(ended->error_output)) {
    // Run as root with no desktop user to open it as, the browser runs as root too, which
    // browsers refuse.
    if (xdg_open && ::geteuid() == 0 && !desktop_user_from_sudo()) {
      return tarnwick_core::fail(
          "{}: {} - a web browser will not run as root: start Tarnwick with sudo from your "
          "desktop account, or open the address in a browser yourself",
          how, *said);
    }
    return tarnwick_core::fail("{}: {}", how, *said);
  }
  if (xdg_open && WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    return tarnwick_core::fail(
        "{}: no program on this desktop is set up to open it - set a default web browser", how);
  }
  return Error{how};
}

// The code points of a UTF-8 text, none when it is not valid UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t extra = lead < 0x80             ? 0
                              : (lead & 0xE0) == 0xC0 ? 1
                              : (lead & 0xF0) == 0xE0 ? 2
                              : (lead & 0xF8) == 0xF0 ? 3
                                                      : 4;
    if (extra > 3 || text.size() - i <= extra) return std::nullopt;
    char32_t cp = extra == 0 ? lead : (lead & (0x7F >> (extra + 1)));
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

CommandResult tarnssh_available(CommandContext& ctx, std::string_view) {
  const bool available = find_session_host(ctx.shell.resource_dir()) || is_ssh_client_installed();
  return std::string(available ? "true" : "false");
}

CommandResult tarnssh_bundled(CommandContext& ctx, std::string_view) {
  return std::string(find_session_host(ctx.shell.resource_dir()) ? "true" : "false");
}

CommandResult tarnssh_open(CommandContext& ctx, std::string_view args_json) {
  Result<CommandArgs> args = CommandArgs::parse("tarnssh_open", args_json);
  if (!args) return std::move(args).take_error();
  Result<std::string> proto = args->required<std::string>("proto");
  if (!proto) return std::move(proto).take_error();
  Result<std::string> host = args->required<std::string>("host");
  if (!host) return std::move(host).take_error();
  Result<std::optional<std::uint16_t>> port = args->optional<std::uint16_t>("port");
  if (!port) return std::move(port).take_error();
  Result<std::optional<std::string>> name = args->optional<std::string>("name");
  if (!name) return std::move(name).take_error();
  Result<std::optional<std::string>> theme = args->optional<std::string>("theme");
  if (!theme) return std::move(theme).take_error();

  Result<std::string> link = session_link(*proto, *host, *port, *name, *theme);
  if (!link) return std::move(link).take_error();
  if (std::optional<fs::path> session_host = find_session_host(ctx.shell.resource_dir())) {
    Result<void> opened =
        launch(ctx.shell, {session_host->string(), *link}, "could not start the session");
    if (!opened) return std::move(opened).take_error();
    return std::string("null");
  }
  if (!is_ssh_client_installed()) return Error{"TarnSSH is not installed"};
  Result<void> opened = open_as_desktop_user(ctx.shell, *link);
  if (!opened) return std::move(opened).take_error();
  return std::string("null");
}

CommandResult web_page_open(CommandContext& ctx, std::string_view args_json) {
  Result<CommandArgs> args = CommandArgs::parse("web_page_open", args_json);
  if (!args) return std::move(args).take_error();
  Result<std::string> scheme = args->required<std::string>("scheme");
  if (!scheme) return std::move(scheme).take_error();
  Result<std::string> host = args->required<std::string>("host");
  if (!host) return std::move(host).take_error();
  Result<std::optional<std::uint16_t>> port = args->optional<std::uint16_t>("port");
  if (!port) return std::move(port).take_error();
  Result<std::string> address = web_address(*scheme, *host, *port);
  if (!address) return std::move(address).take_error();
  Result<void> opened = open_as_desktop_user(ctx.shell, *address);
  if (!opened) return std::move(opened).take_error();
  return std::string("null");
}

const HereEntry kLinkCommands[] = {
    {"tarnssh_available", tarnssh_available},
    {"tarnssh_bundled", tarnssh_bundled},
    {"tarnssh_open", tarnssh_open},
    {"web_page_open", web_page_open},
};

}  // namespace

Result<void> open_as_desktop_user(ShellServices& shell, const std::string& target) {
  return launch(shell, {kXdgOpen, target}, "could not open the link", /*xdg_open=*/true);
}

std::optional<std::string> first_error_line(std::string_view output) {
  // A shell's own complaint ("/usr/bin/xdg-open: 882: www-browser: not found", "line 9:")
  // and xdg-open's ("xdg-open: no method available for opening ...") say nothing of why a
  // browser failed.
  static const std::regex shell_noise(R"(^\S+: (line )?[0-9]+: )");
  // Chromium's log head: "[18822:18822:1217/005324.639667:ERROR:zygote_host_impl_linux.cc:103] ".
  static const std::regex log_head(R"(^\[[0-9]+:[0-9]+:[^\]]*\] )");
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string line(trim(output.substr(at, end - at)));
    at = end + 1;
    if (line.empty() || line.starts_with("xdg-open: ") || std::regex_search(line, shell_noise)) {
      continue;
    }
    line = std::regex_replace(line, log_head, "", std::regex_constants::format_first_only);
    // Shown as one line of plain text: no control characters, no bytes that are not UTF-8,
    // and a bounded length that never cuts a UTF-8 sequence.
    const bool utf8 = code_points(line).has_value();
    for (char& c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) c = ' ';
      if (byte >= 0x80 && !utf8) c = '?';
    }
    if (line.size() > kErrorLineMax) {
      std::size_t cut = kErrorLineMax;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line = line.substr(0, cut) + "...";
    }
    if (!trim(line).empty()) return std::string(trim(line));
  }
  return std::nullopt;
}

bool is_web_address(std::string_view url) {
  const auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

std::optional<DesktopUser> desktop_user_from_sudo() {
  std::optional<std::string> user = env("SUDO_USER");
  if (!user || user->empty() || *user == "root") return std::nullopt;
  std::optional<std::string> uid = env("SUDO_UID");
  if (!uid || uid->empty() || uid->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return DesktopUser{*user, *uid};
}

std::optional<fs::path> find_session_host(const fs::path& resource_dir) {
  if (std::optional<std::string> path = env("TARNWICK_SESSION_HOST")) {
    if (!path->empty() && path_exists(*path)) return fs::path(*path);
  }
  if (resource_dir.empty()) return std::nullopt;
  fs::path bundled = resource_dir / "session-host" / kSessionHostName;
  if (path_exists(bundled)) return bundled;
  return std::nullopt;
}

std::vector<fs::path> ssh_client_candidates() {
  std::vector<fs::path> out = {"/usr/share/applications/tarnssh.desktop",
                               "/usr/share/applications/tarnssh-secure.desktop"};
  std::optional<fs::path> home;
  if (std::optional<DesktopUser> user = desktop_user_from_sudo()) {
    // The desktop user's own folder, not root's.
    if (const passwd* entry = getpwnam(user->name.c_str()); entry && entry->pw_dir) {
      home = fs::path(entry->pw_dir);
    } else {
      home = fs::path("/home") / user->name;
    }
  } else if (std::optional<std::string> env_home = env("HOME")) {
    home = fs::path(*env_home);
  }
  if (home) {
    out.push_back(*home / ".local/share/applications/tarnssh.desktop");
    out.push_back(*home / ".local/share/applications/tarnssh-secure.desktop");
  }
  return out;
}

bool is_ssh_client_installed() {
  for (const fs::path& candidate : ssh_client_candidates()) {
    if (path_exists(candidate)) return true;
  }
  return false;
}

Result<std::string> parse_ip_literal(std::string_view host) {
  // Brackets, ports, zones and names do not parse.
  const std::optional<boost::asio::ip::address> address =
      tarnwick_core::parse_ip_address(trim(host));
  if (!address) return tarnwick_core::fail("'{}' is not an IP address", host);
  return address->to_string();
}

Result<std::string> session_link(std::string_view proto, std::string_view host,
                                 std::optional<std::uint16_t> port,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& theme) {
  if (proto != "ssh" && proto != "rdp" && proto != "vnc") {
    return tarnwick_core::fail("unsupported protocol '{}' - ssh, rdp or vnc", proto);
  }
  Result<std::string> address = parse_ip_literal(host);
  if (!address) return std::move(address).take_error();
  std::string link = fmt::format("tarnssh://connect?proto={}&host={}", proto,
                                 tarnwick_core::percent_encode(*address));
  if (port) {
    if (*port == 0) return Error{"port 0 is not a valid port"};
    link += fmt::format("&port={}", *port);
  }
  if (name) {
    const std::string_view trimmed = trim(*name);
    std::optional<std::vector<char32_t>> points = code_points(trimmed);
    bool usable = points && !points->empty() && points->size() <= 64;
    for (char32_t c : points ? *points : std::vector<char32_t>{}) {
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) usable = false;
    }
    if (usable) link += "&name=" + tarnwick_core::percent_encode(trimmed);
  }
  link += "&app=tarnwick";
  if (theme && (*theme == "slate" || *theme == "nebula")) link += "&theme=" + *theme;
  return link;
}

Result<std::string> web_address(std::string_view scheme, std::string_view host,
                                std::optional<std::uint16_t> port) {
  if (scheme != "http" && scheme != "https") {
    return tarnwick_core::fail("unsupported scheme '{}' - http or https", scheme);
  }
  Result<std::string> address = parse_ip_literal(host);
  if (!address) return std::move(address).take_error();
  const std::string host_text =
      address->find(':') != std::string::npos ? "[" + *address + "]" : *address;
  if (port) {
    if (*port == 0) return Error{"port 0 is not a valid port"};
    const std::uint16_t default_port = scheme == "https" ? 443 : 80;
    if (*port != default_port) return fmt::format("{}://{}:{}/", scheme, host_text, *port);
  }
  return fmt::format("{}://{}/", scheme, host_text);
}

std::span<const HereEntry> link_commands() {
  return kLinkCommands;
}

}  // namespace tarnwick_app
