#include "tunnel/host_journal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "config/log.hpp"
#include "crypto/random.hpp"
#include "os_routes/run_command.hpp"
#include "platform/net_namespaces.hpp"
#include "runtime/clock.hpp"
#include "tunnel/resolver_files.hpp"
#include "underlay/host_marks.hpp"
#include "underlay/routing_nat.hpp"
#include "util/unique_fd.hpp"

namespace tarnwick_core::tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using underlay::HostChange;
using underlay::valid_device_name;

namespace {

constexpr std::string_view kJournalPrefix = "helper-";
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kFreshSuffix = ".new";
// The random tag in a journal's name, in hex digits.
constexpr std::size_t kJournalTagDigits = 16;
// A new journal's name is drawn again when a file has it already; only a broken random
// source or a folder someone fills on purpose makes all of these draws fail.
constexpr int kJournalNameDraws = 8;
// A journal is rewritten with only what it holds once it has grown past this and holds less
// than half of it: a long run's churn of routes and names does not make it grow for ever.
constexpr std::size_t kCompactAt = 256 * 1024;

std::string error_text(int err) {
  return std::generic_category().message(err);
}

bool plain_absolute(const fs::path& path) {
  if (!path.is_absolute() || path != path.lexically_normal()) return false;
  for (const fs::path& part : path) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

struct ToJson {
  json::object operator()(const underlay::ResolverFileChange& c) const {
    return {{"kind", "resolver-file"}, {"dir", c.dir}, {"name", c.name}};
  }
  json::object operator()(const underlay::ResolverDirChange& c) const {
    return {{"kind", "resolver-dir"}, {"dir", c.dir}};
  }
  json::object operator()(const underlay::NftTableChange& c) const {
    json::object o{{"kind", "nft-table"}, {"family", c.family}, {"name", c.name}};
    if (c.device_index != 0) o["index"] = c.device_index;
    return o;
  }
  json::object operator()(const underlay::HostRouteChange& c) const {
    json::object o{{"kind", "host-route"},
                   {"host", c.host.to_string()},
                   {"device", c.device},
                   {"metric", c.tunnel_index}};
    if (c.gateway) o["gateway"] = c.gateway->to_string();
    return o;
  }
  json::object operator()(const underlay::Ipv6BlockChange& c) const {
    return {{"kind", "ipv6-block"}, {"half", c.half}, {"metric", c.tunnel_index}};
  }
};

std::string change_key(const HostChange& change) {
  return json::serialize(std::visit(ToJson{}, change));
}

// The string field `name`, or none.
std::optional<std::string> text_field(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::int64_t> int_field(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

std::optional<asio::ip::address_v4> ipv4_field(const json::object& o, std::string_view name) {
  auto text = text_field(o, name);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(*text, ec);
  if (ec || address.to_string() != *text) return std::nullopt;
  return address;
}

Result<std::string> dir_field(const json::object& o) {
  auto dir = text_field(o, "dir");
  if (!dir || !plain_absolute(*dir)) return fail("the folder is not a plain absolute path");
  return *dir;
}

Result<HostChange> read_change(const json::object& o) {
  const auto kind = text_field(o, "kind");
  if (!kind) return fail("no kind");
  const auto fields = [&o](std::size_t n) { return o.size() == n; };
  if (*kind == "resolver-file") {
    auto dir = dir_field(o);
    if (!dir) return std::move(dir).take_error();
    auto name = text_field(o, "name");
    if (!fields(3) || !name || !valid_resolver_name(*name)) return fail("not a resolver file name");
    return HostChange{underlay::ResolverFileChange{std::move(*dir), std::move(*name)}};
  }
  if (*kind == "resolver-dir") {
    auto dir = dir_field(o);
    if (!dir) return std::move(dir).take_error();
    if (!fields(2)) return fail("unexpected fields");
    return HostChange{underlay::ResolverDirChange{std::move(*dir)}};
  }
  const auto positive = [](std::optional<std::int64_t> value) {
    return value && *value > 0 && *value <= std::numeric_limits<std::int32_t>::max();
  };
  if (*kind == "nft-table") {
    auto name = text_field(o, "name");
    // A line of the previous version names no device index.
    const bool has_index = o.contains("index");
    const auto index = int_field(o, "index");
    if (!fields(has_index ? 4 : 3) || text_field(o, "family") != "ip" || !name ||
        !underlay::nat_table_device(*name) || (has_index && !positive(index))) {
      return fail("not a table of the address translation");
    }
    return HostChange{underlay::NftTableChange{"ip", std::move(*name),
                                               has_index ? static_cast<unsigned>(*index) : 0u}};
  }
  const auto metric = int_field(o, "metric");
  const bool tunnel_index = positive(metric);
  if (*kind == "host-route") {
    const auto host = ipv4_field(o, "host");
    const auto device = text_field(o, "device");
    const bool has_gateway = o.contains("gateway");
    const auto gateway = ipv4_field(o, "gateway");
    if (!fields(has_gateway ? 5 : 4) || !host || (has_gateway && !gateway) || !tunnel_index) {
      return fail("not a host route");
    }
    if (!device || !valid_device_name(*device)) return fail("not a device name");
    return HostChange{underlay::HostRouteChange{*host, gateway, std::move(*device),
                                                static_cast<unsigned>(*metric)}};
  }
  if (*kind == "ipv6-block") {
    const auto half = text_field(o, "half");
    if (!fields(3) || !half || !tunnel_index ||
        (*half != underlay::kIpv6Halves[0] && *half != underlay::kIpv6Halves[1])) {
      return fail("not a half of the IPv6 block");
    }
    return HostChange{underlay::Ipv6BlockChange{std::move(*half), static_cast<unsigned>(*metric)}};
  }
  return fail("unknown kind");
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;  // a file system that takes nothing more, without saying why
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The calling thread's network namespace, as its inode number.
std::uint64_t own_namespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// The namespace's inode in the name of a helper's journal, "helper-<inode>-<pid>-<tag>.journal"
// or, of the previous version, "helper-<inode>-<pid>.journal".
std::optional<std::uint64_t> journal_namespace(std::string_view name) {
  if (!name.starts_with(kJournalPrefix) || !name.ends_with(kJournalSuffix)) return std::nullopt;
  name.remove_prefix(kJournalPrefix.size());
  name.remove_suffix(kJournalSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view inode = name.substr(0, dash);
  std::string_view pid = name.substr(dash + 1);
  if (const std::size_t tag_dash = pid.find('-'); tag_dash != std::string_view::npos) {
    const std::string_view tag = pid.substr(tag_dash + 1);
    pid = pid.substr(0, tag_dash);
    const bool hex =
        tag.size() == kJournalTagDigits && std::all_of(tag.begin(), tag.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
    if (!hex) return std::nullopt;
  }
  const auto digits = [](std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(inode, 20) || !digits(pid, 10)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), value);
  if (ec != std::errc() || end != inode.data() + inode.size()) return std::nullopt;
  return value;
}

// A journal made under its passing name (HostJournal::open) and not yet moved into place.
bool is_fresh_journal_name(std::string_view name) {
  if (!name.ends_with(kFreshSuffix)) return false;
  name.remove_suffix(kFreshSuffix.size());
  return journal_namespace(name).has_value();
}

using Fd = UniqueFd;

// The journal at `path`, opened and locked: none when its helper still runs, or the file is
// not a regular file of this user's. Never waits: a FIFO is not waited on for a writer.
std::optional<Fd> lock_ended_journal(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  struct stat named {};
  // The name must still be this file: a journal rewritten or removed meanwhile is not taken.
  if (::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    return std::nullopt;
  }
  return fd;
}

struct JournalText {
  std::string text;
  bool cut = false;  // longer than kMaxJournalRead: only the whole lines within it
};

JournalText read_journal_text(int fd) {
  JournalText read;
  read.text.resize(kMaxJournalRead + 1);
  std::size_t got = 0;
  while (got < read.text.size()) {
    const ssize_t n = ::read(fd, read.text.data() + got, read.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  read.text.resize(got);
  if (got > kMaxJournalRead) {
    read.cut = true;
    const std::size_t last_line_end = read.text.rfind('\n', kMaxJournalRead - 1);
    read.text.resize(last_line_end == std::string::npos ? 0 : last_line_end + 1);
  }
  return read;
}

enum class Undo {
  kDone,            // undone
  kNothing,         // gone already, or not the program's, or a live tunnel's: nothing to undo
  kNotThisHelpers,  // a line no helper of this build can undo (another resolver folder)
};

// A resolver file of ours: a regular file that begins with the marker line.
bool marked_resolver_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string head(kResolverMarker.size(), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == head.size() && head == kResolverMarker;
}

bool same_folder(const std::string& recorded, const fs::path& resolver_dir) {
  return fs::path(recorded).lexically_normal() == resolver_dir.lexically_normal();
}

// Expected when the change is already gone.
bool already_gone(std::string_view error) {
  return error.find("No such file or directory") != std::string_view::npos ||
         error.find("No such process") != std::string_view::npos ||
         error.find("Cannot find device") != std::string_view::npos;
}

asio::awaitable<Result<Undo>> undo_change(underlay::HostNetwork& host, const HostChange& change,
                                          const fs::path& resolver_dir) {
  if (const auto* c = std::get_if<underlay::ResolverFileChange>(&change)) {
    if (!same_folder(c->dir, resolver_dir)) co_return Undo::kNotThisHelpers;
    const fs::path path = fs::path(c->dir) / c->name;
    if (!marked_resolver_file(path)) co_return Undo::kNothing;
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) co_return Undo::kNothing;
      co_return fail("{}", error_text(errno));
    }
    co_return Undo::kDone;
  }
  if (const auto* c = std::get_if<underlay::ResolverDirChange>(&change)) {
    if (!same_folder(c->dir, resolver_dir)) co_return Undo::kNotThisHelpers;
    // Only an empty folder goes: what someone else put there keeps it.
    if (::rmdir(c->dir.c_str()) != 0) co_return Undo::kNothing;
    co_return Undo::kDone;
  }
  if (const auto* c = std::get_if<underlay::NftTableChange>(&change)) {
    // A table whose device runs belongs to a live tunnel (this helper's tunnel is not up yet,
    // and a device of that name is some other's); one made for another device of the name is
    // not the line's.
    const underlay::NatTableRemoval removal = co_await underlay::remove_nat_table(
        host, c->name, underlay::TableOwner{c->device_index, true});
    if (removal.list_error) co_return Error{*removal.list_error};
    if (removal.anothers) co_return Undo::kNothing;
    if (removal.delete_error) co_return Error{*removal.delete_error};
    if (removal.forwarding_error) {
      co_return fail("ip_forward could not be set back: {}", *removal.forwarding_error);
    }
    co_return removal.present ? Undo::kDone : Undo::kNothing;
  }
  // The exit node's routes carry the index of their tunnel's device: while a device of that
  // index exists, they are a running tunnel's.
  std::vector<std::string> args;
  unsigned tunnel_index = 0;
  if (const auto* c = std::get_if<underlay::HostRouteChange>(&change)) {
    tunnel_index = c->tunnel_index;
    args = underlay::host_route_args("del", c->host, std::nullopt, c->device, c->tunnel_index);
  } else {
    const auto& block = std::get<underlay::Ipv6BlockChange>(change);
    tunnel_index = block.tunnel_index;
    args = underlay::ipv6_half_args("del", block.half, block.tunnel_index);
  }
  if (host.has_interface(tunnel_index)) co_return Undo::kNothing;
  // Only a route with the program's protocol goes: anyone else's of that prefix stays.
  auto deleted = co_await host.run(os_routes::kIpProgram, std::move(args));
  if (deleted) co_return Undo::kDone;
  if (already_gone(deleted.error())) co_return Undo::kNothing;
  co_return Error{deleted.error()};
}

// The object a change's undo acts on: two lines that differ only in what the undo does not
// look at (a host route's gateway) name the same object.
std::string undo_key(const HostChange& change) {
  if (const auto* c = std::get_if<underlay::HostRouteChange>(&change)) {
    underlay::HostRouteChange route = *c;
    route.gateway.reset();
    return change_key(route);
  }
  return change_key(change);
}

// One pass of undoing, over every journal a helper takes over: the bounds it has used, and what
// became of each object it looked at, so that lines naming the same object are undone once.
class UndoPass {
 public:
  explicit UndoPass(const UndoBounds& bounds)
      : bounds_(bounds),
        clock_(bounds.clock != nullptr ? *bounds.clock : runtime::system_clock()),
        began_(clock_.now()) {}

  // Why no further change may be undone; none while one may.
  const std::optional<std::string>& stopped() {
    if (stopped_) return stopped_;
    if (bounds_.given_up && bounds_.given_up()) {
      stopped_ = "as the program is gone";
    } else if (attempted_ >= bounds_.max_changes) {
      stopped_ = fmt::format("at its bound of {} changes", bounds_.max_changes);
    } else if (clock_.now() - began_ >= bounds_.max_time) {
      stopped_ = fmt::format(
          "at its bound of {} ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.max_time).count());
    }
    return stopped_;
  }

  // What became of the object before: none when it was not looked at; true when settled.
  std::optional<bool> seen(const std::string& key) const {
    const auto it = settled_.find(key);
    if (it == settled_.end()) return std::nullopt;
    return it->second;
  }
  void saw(std::string key, bool settled) {
    ++attempted_;
    settled_.emplace(std::move(key), settled);
  }

 private:
  const UndoBounds& bounds_;
  runtime::Clock& clock_;
  runtime::Instant began_;
  std::size_t attempted_ = 0;
  std::unordered_map<std::string, bool> settled_;
  std::optional<std::string> stopped_;
};

struct UndoOutcome {
  std::vector<HostChange> settled;     // undone, or nothing of the program's was there
  std::vector<HostChange> left;        // in the order they were made
  std::optional<std::string> stopped;  // why the pass stopped before the last of them
};

// Undoes `changes` newest first, each only as far as its mark allows, with a line for what was
// undone and one for each failure; `whose` says who left them. Stops where `pass` does.
asio::awaitable<UndoOutcome> undo_changes(underlay::HostNetwork& host,
                                          const std::vector<HostChange>& changes,
                                          const fs::path& resolver_dir,
                                          const std::function<void(std::string_view)>& log,
                                          std::string_view whose, UndoPass& pass) {
  UndoOutcome outcome;
  std::vector<std::string> undone;
  std::size_t remaining = changes.size();
  for (; remaining > 0; --remaining) {
    const HostChange& change = changes[remaining - 1];
    if (pass.stopped()) {
      outcome.stopped = pass.stopped();
      break;
    }
    std::string key = undo_key(change);
    if (const auto settled = pass.seen(key)) {
      (*settled ? outcome.settled : outcome.left).push_back(change);
      continue;
    }
    const Result<Undo> result = co_await undo_change(host, change, resolver_dir);
    if (!result || *result == Undo::kNotThisHelpers) {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: could not undo the {} that {} "
                                   "left: {}",
                                   underlay::describe(change), whose,
                                   result ? "not this helper's resolver folder" : result.error()));
    }
    // A failure may pass (a tool that did not finish in time): the line stays for later.
    const bool settled = result.ok();
    pass.saw(std::move(key), settled);
    if (settled && *result == Undo::kDone) undone.push_back(underlay::describe(change));
    (settled ? outcome.settled : outcome.left).push_back(change);
  }
  std::reverse(outcome.left.begin(), outcome.left.end());
  outcome.left.insert(outcome.left.begin(), changes.begin(),
                      changes.begin() + static_cast<std::ptrdiff_t>(remaining));
  if (!undone.empty()) {
    // Named up to a bound, so that a line stays a line.
    constexpr std::size_t kNamed = 32;
    std::string more;
    if (undone.size() > kNamed) {
      more = fmt::format(" and {} more", undone.size() - kNamed);
      undone.resize(kNamed);
    }
    log_line_to(log, fmt::format("[tarnwick] tunnel helper: undid what {} had changed: {}{}", whose,
                                 fmt::join(undone, ", "), more));
  }
  co_return outcome;
}

// Replaces the ended helper's journal at `path` with one that holds only `left`: made beside
// it under a name no reader takes, then renamed into place.
Result<void> keep_in_journal(const fs::path& path, const std::vector<HostChange>& left) {
  fs::path fresh = path;
  fresh += ".left";
  // One a helper killed half-way through this left behind.
  ::unlink(fresh.c_str());
  Fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("{}", error_text(errno));
  std::string text;
  for (const HostChange& change : left) text += journal_line(true, change) + "\n";
  if (!write_all(fd.get(), text) || ::rename(fresh.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    return fail("{}", error_text(err));
  }
  return {};
}

// Renames `from` to `to` unless `to` exists; false with `err` set otherwise. A file system
// that cannot rename so gets a link and the old name's removal instead.
bool move_into_place(const fs::path& from, const fs::path& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  if (err != EINVAL && err != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

std::string journal_file_name(pid_t pid, std::uint64_t tag) {
  return fmt::format("{}{}-{}-{:016x}{}", kJournalPrefix, own_namespace(), pid, tag,
                     kJournalSuffix);
}

std::string journal_file_name(pid_t pid) {
  return fmt::format("{}{}-{}{}", kJournalPrefix, own_namespace(), pid, kJournalSuffix);
}

std::string journal_line(bool made, const HostChange& change) {
  return std::string(made ? "+ " : "- ") + change_key(change);
}

Result<JournalEntry> read_journal_line(std::string_view line) {
  if (line.size() > kMaxJournalLine) return fail("line too long");
  if (line.size() < 2 || (line[0] != '+' && line[0] != '-') || line[1] != ' ') {
    return fail("not a journal line");
  }
  json::error_code ec;
  const json::value value = json::parse(json::string_view(line.data() + 2, line.size() - 2), ec);
  if (ec || !value.is_object()) return fail("not a journal line");
  auto change = read_change(value.get_object());
  if (!change) return std::move(change).take_error();
  return JournalEntry{line[0] == '+', std::move(*change)};
}

JournalContent read_journal(std::string_view text) {
  JournalContent content;
  std::unordered_map<std::string, std::size_t> at;  // key -> position in `made`
  std::vector<std::optional<HostChange>> made;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    auto entry = read_journal_line(line);
    if (!entry) {
      if (content.refused_count++ < kMaxRefusedShown) {
        content.refused.push_back(
            fmt::format("{}: {}", entry.error(), outside_text(line.substr(0, 120))));
      }
      continue;
    }
    std::string key = change_key(entry->change);
    const auto it = at.find(key);
    if (entry->made) {
      if (it != at.end()) continue;
      at.emplace(std::move(key), made.size());
      made.emplace_back(std::move(entry->change));
    } else if (it != at.end()) {
      made[it->second].reset();
      at.erase(it);
    }
  }
  for (auto& change : made) {
    if (change) content.outstanding.push_back(std::move(*change));
  }
  return content;
}

Result<fs::path> prepare_journal_folder(const fs::path& folder) {
  if (!plain_absolute(folder)) return fail("{} is not a plain absolute path", folder.string());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create {}: {}", folder.string(), error_text(errno));
  }
  struct stat st {};
  // lstat: a link is refused, wherever it points.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    return fail("{} is not a private folder of this user", folder.string());
  }
  return folder;
}

namespace {

// A new journal file made and locked, or why not.
struct MadeJournal {
  enum class Failed { kNot, kCreate, kLock, kTaken };
  fs::path path;
  int fd = -1;
  Failed failed = Failed::kNot;
  int err = 0;
};

MadeJournal make_journal_file(const fs::path& folder, pid_t pid) {
  MadeJournal made;
  for (int draw = 0; draw < kJournalNameDraws; ++draw) {
    std::uint64_t tag = 0;
    crypto::random_bytes({reinterpret_cast<std::uint8_t*>(&tag), sizeof tag});
    made.path = folder / journal_file_name(pid, tag);
    // Made and locked under a name no reader takes, then moved into place: another helper of
    // this namespace looking for ended journals at that moment would otherwise find the file
    // unlocked, take it for a dead helper's and remove it, and this run's changes would go
    // unrecorded. Both steps fail on a name that is taken: a plain rename would put this file
    // over a live helper's journal.
    fs::path fresh = made.path;
    fresh += kFreshSuffix;
    const int fd =
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      made.err = errno;
      if (made.err == EEXIST) continue;
      made.failed = MadeJournal::Failed::kCreate;
      return made;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      made.err = errno;
      ::close(fd);
      // Another helper's scan took the file, unlocked for that moment, for one a killed
      // helper left, and removes it: another name.
      if (made.err == EWOULDBLOCK) continue;
      ::unlink(fresh.c_str());
      made.failed = MadeJournal::Failed::kLock;
      return made;
    }
    if (move_into_place(fresh, made.path, made.err)) {
      made.fd = fd;
      return made;
    }
    ::close(fd);
    if (made.err == ENOENT) continue;  // removed by such a scan before this helper locked it
    ::unlink(fresh.c_str());
    if (made.err != EEXIST) {
      made.failed = MadeJournal::Failed::kCreate;
      return made;
    }
  }
  made.failed = MadeJournal::Failed::kTaken;
  made.err = EEXIST;
  return made;
}

}  // namespace

Result<std::shared_ptr<HostJournal>> HostJournal::open(const fs::path& folder, pid_t pid) {
  MadeJournal made = make_journal_file(folder, pid);
  switch (made.failed) {
    case MadeJournal::Failed::kNot:
      return std::shared_ptr<HostJournal>(
          new HostJournal(folder, pid, std::move(made.path), made.fd, {}));
    case MadeJournal::Failed::kCreate:
      return fail("cannot create {}: {}", made.path.string(), error_text(made.err));
    case MadeJournal::Failed::kLock:
      return fail("cannot lock {}: {}", made.path.string(), error_text(made.err));
    case MadeJournal::Failed::kTaken:
      break;
  }
  return fail("cannot create a journal in {}: every name drawn was taken", folder.string());
}

std::shared_ptr<HostJournal> HostJournal::keep(const fs::path& folder, pid_t pid, Report report) {
  std::shared_ptr<HostJournal> journal(new HostJournal(folder, pid, {}, -1, std::move(report)));
  std::lock_guard lock(journal->mutex_);
  journal->rewrite_locked();
  return journal;
}

HostJournal::~HostJournal() {
  close();
}

void HostJournal::failed_locked(int err) {
  ++failed_writes_;
  stale_ = true;
  std::string trouble =
      fmt::format("cannot write the journal in {}: {}", folder_.string(), error_text(err));
  if (trouble_ == trouble) return;
  trouble_ = std::move(trouble);
  if (report_) report_(trouble_);
}

// Makes the file when there is none, and writes all that is held into it.
void HostJournal::rewrite_locked() {
  if (fd_ < 0) {
    MadeJournal made = make_journal_file(folder_, pid_);
    if (made.failed != MadeJournal::Failed::kNot) {
      failed_locked(made.err);
      return;
    }
    path_ = std::move(made.path);
    fd_ = made.fd;
    written_ = 0;
  }
  if (!compact_locked()) {
    failed_locked(errno);
    return;
  }
  stale_ = false;
  if (!trouble_) return;
  trouble_.reset();
  if (report_) report_(trouble_);
}

void HostJournal::append_locked(const std::string& text) {
  if (closed_) return;
  // A journal that cannot be written loses only the clean-up after a crash: the tunnel goes
  // on, and the file gets all that is held once it can.
  if (fd_ < 0 || stale_) {
    rewrite_locked();
    return;
  }
  if (text.empty()) return;
  if (!write_all(fd_, text)) {
    failed_locked(errno);
    return;
  }
  written_ += text.size();
  if (written_ > kCompactAt && written_ > 2 * held_bytes_ && !compact_locked()) {
    failed_locked(errno);
  }
}

// Rewrites the file in place with what it holds. Killed half-way, the file holds the new text
// followed by the tail of the old one, whose lines (struck or not) are the newest of the old
// text: read in order after the new text, they give the same result. False with errno set when
// it could not.
bool HostJournal::compact_locked() {
  std::vector<const std::pair<const std::string, Held>*> ordered;
  ordered.reserve(held_.size());
  for (const auto& entry : held_) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->second.order < b->second.order; });
  std::string text;
  for (const auto* entry : ordered) {
    text += "+ ";
    text += entry->first;
    text += '\n';
  }
  if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
  if (!write_all(fd_, text)) return false;
  if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) return false;
  written_ = text.size();
  return true;
}

void HostJournal::before(std::span<const HostChange> changes) {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const HostChange& change : changes) {
    std::string key = change_key(change);
    if (held_.contains(key)) continue;
    text += "+ " + key + "\n";
    held_bytes_ += key.size() + 3;
    held_.emplace(std::move(key), Held{next_order_++, change});
  }
  append_locked(text);
}

void HostJournal::undone(std::span<const HostChange> changes) {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const HostChange& change : changes) {
    const auto it = held_.find(change_key(change));
    if (it == held_.end()) continue;
    text += "- " + it->first + "\n";
    held_bytes_ -= it->first.size() + 3;
    held_.erase(it);
  }
  append_locked(text);
}

void HostJournal::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (fd_ < 0) return;
  if (held_.empty()) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

fs::path HostJournal::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::optional<std::string> HostJournal::trouble() const {
  std::lock_guard lock(mutex_);
  return trouble_;
}

std::uint64_t HostJournal::failed_writes() const {
  std::lock_guard lock(mutex_);
  return failed_writes_;
}

void HostJournal::retry() {
  std::lock_guard lock(mutex_);
  if (!closed_ && (fd_ < 0 || stale_)) rewrite_locked();
}

std::size_t HostJournal::outstanding() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::vector<HostChange> HostJournal::held() const {
  std::lock_guard lock(mutex_);
  std::vector<const Held*> ordered;
  ordered.reserve(held_.size());
  for (const auto& entry : held_) ordered.push_back(&entry.second);
  std::sort(ordered.begin(), ordered.end(),
            [](const Held* a, const Held* b) { return a->order < b->order; });
  std::vector<HostChange> changes;
  changes.reserve(ordered.size());
  for (const Held* h : ordered) changes.push_back(h->change);
  return changes;
}

asio::awaitable<void> undo_left_by_earlier_runs(HostJournal& journal, underlay::HostNetwork& host,
                                                fs::path resolver_dir,
                                                std::function<void(std::string_view)> log,
                                                UndoBounds bounds) {
  const std::vector<HostChange> held = journal.held();
  if (held.empty()) co_return;
  UndoPass pass(bounds);
  const UndoOutcome outcome =
      co_await undo_changes(host, held, resolver_dir, log, "an earlier run", pass);
  journal.undone(outcome.settled);
  if (outcome.stopped) {
    log_line_to(log, fmt::format("[tarnwick] tunnel helper: stopped undoing what earlier runs "
                                 "left {}; {} change{} kept for later",
                                 *outcome.stopped, outcome.left.size(),
                                 outcome.left.size() == 1 ? " is" : "s are"));
  }
}

asio::awaitable<void> undo_ended_journals(fs::path folder, underlay::HostNetwork& host,
                                          fs::path resolver_dir,
                                          std::function<void(std::string_view)> log,
                                          UndoBounds bounds) {
  std::vector<fs::path> journals;
  std::vector<std::pair<fs::path, std::uint64_t>> elsewhere;
  std::error_code ec;
  const std::uint64_t own = own_namespace();
  std::vector<fs::path> fresh;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_fresh_journal_name(name)) {
      fresh.push_back(it->path());
      continue;
    }
    const auto inode = journal_namespace(name);
    if (!inode) continue;
    if (*inode == own) {
      journals.push_back(it->path());
    } else {
      elsewhere.emplace_back(it->path(), *inode);
    }
  }
  std::sort(journals.begin(), journals.end());
  // A journal not yet moved into place holds nothing of the host: its helper writes to it only
  // once it has its name. One no live helper holds was left by a helper killed in between,
  // whatever its namespace. The lock is held until the file is gone: a helper that made the
  // file just now and locks it in between would otherwise lose it (its lock then fails, and it
  // draws another name).
  for (const fs::path& path : fresh) {
    if (const std::optional<Fd> lock = lock_ended_journal(path)) ::unlink(path.c_str());
  }
  UndoPass pass(bounds);
  for (std::size_t at = 0; at < journals.size(); ++at) {
    const fs::path& path = journals[at];
    if (pass.stopped()) {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: stopped undoing journals {}; {} "
                                   "more in {} left for the next helper",
                                   *pass.stopped(), journals.size() - at, folder.string()));
      break;
    }
    const std::optional<Fd> lock = lock_ended_journal(path);
    if (!lock) continue;
    const JournalText read = read_journal_text(lock->get());
    if (read.cut) {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: read only the first {} MiB of {}; "
                                   "the rest is left unread",
                                   kMaxJournalRead / (1024 * 1024), path.string()));
    }
    JournalContent content = read_journal(read.text);
    for (const std::string& why : content.refused) {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: ignored a line of {} it cannot "
                                   "undo ({})",
                                   path.string(), why));
    }
    if (content.refused_count > content.refused.size()) {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: ignored {} more lines of {} it "
                                   "cannot undo",
                                   content.refused_count - content.refused.size(), path.string()));
    }
    const UndoOutcome outcome = co_await undo_changes(host, content.outstanding, resolver_dir, log,
                                                      "an ended helper", pass);
    // The journal goes only once each of its changes was undone or found gone; what is left
    // stays in it for the next helper. (What lay past the read bound is never read: no helper
    // writes that much.)
    if (outcome.left.empty()) {
      ::unlink(path.c_str());
      continue;
    }
    const std::size_t left = outcome.left.size();
    if (auto kept = keep_in_journal(path, outcome.left); !kept) {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: could not rewrite {} with the {} "
                                   "change{} left in it: {}",
                                   path.string(), left, left == 1 ? "" : "s", kept.error()));
    } else if (outcome.stopped) {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: stopped undoing {} {}; {} change{} "
                                   "left in it for the next helper",
                                   path.string(), *outcome.stopped, left, left == 1 ? "" : "s"));
    } else {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: {} change{} of {} could not be "
                                   "undone; left in it for the next helper",
                                   left, left == 1 ? "" : "s", path.string()));
    }
  }

  // An ended helper's journal of a namespace that no longer exists can never be undone: no
  // helper will run there again. Processes are looked at only when there is such a journal.
  std::optional<platform::NetNamespaces> namespaces;
  for (const auto& [path, inode] : elsewhere) {
    if (pass.stopped()) break;
    const std::optional<Fd> lock = lock_ended_journal(path);
    if (!lock) continue;
    if (!namespaces) namespaces = platform::NetNamespaces::scan();
    if (namespaces->state(inode) != platform::NetNamespaces::Seen::kGone) continue;
    ::unlink(path.c_str());
    log_line_to(log, fmt::format("[tarnwick] tunnel helper: removed {}, the journal of an ended "
                                 "helper in a network namespace that no longer exists",
                                 path.string()));
  }
}

}  // namespace tarnwick_core::tunnel
