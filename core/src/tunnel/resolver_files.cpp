#include "tunnel/resolver_files.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "config/log.hpp"
#include "runtime/task.hpp"
#include "util/files.hpp"

namespace tarnwick_core::tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameLength = 253;

runtime::BlockingPool& fallback_pool() {
  static runtime::BlockingPool pool(1);
  return pool;
}

enum class Owner { ours, foreign, unreadable };

// Only the beginning is compared: the marker followed by other text on its line still counts.
Owner file_owner(const fs::path& path) {
  std::error_code ec;
  // A link is judged as itself, not by what it points at: it is never ours.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (fs::is_symlink(status)) return Owner::foreign;
  if (!fs::is_regular_file(status)) return Owner::unreadable;
  std::ifstream file(path, std::ios::binary);
  if (!file) return Owner::unreadable;
  std::string head(kResolverMarker.size(), '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (file.bad()) return Owner::unreadable;
  const bool marked =
      file.gcount() == static_cast<std::streamsize>(head.size()) && head == kResolverMarker;
  return marked ? Owner::ours : Owner::foreign;
}

// Tells the journal, when there is one, of a change about to be `made` or just undone.
void note(underlay::HostChanges* changes, const underlay::HostChange& change, bool made) {
  if (changes == nullptr) return;
  if (made) {
    changes->before({&change, 1});
  } else {
    changes->undone({&change, 1});
  }
}

struct Reconciled {
  bool directory_made = false;     // the directory exists now
  bool directory_created = false;  // ... because this reconcile made it
  std::vector<std::string> written;
  std::vector<std::string> lines;  // to log, in order
  std::string mesh_failure;        // why the file of "mesh" is not in place, when it is not
};

// The steps that touch the file system, on the blocking pool.
Reconciled reconcile(const fs::path& dir, const std::vector<std::string>& wanted,
                     const std::string& content, underlay::HostChanges* changes) {
  Reconciled done;
  std::vector<std::string>& lines = done.lines;
  std::error_code ec;
  const underlay::ResolverDirChange made_dir{dir.string()};
  const bool noted_dir = !fs::exists(dir, ec);
  if (noted_dir) note(changes, made_dir, true);
  done.directory_created = fs::create_directories(dir, ec);
  // Not made by us (it could not be made, or someone else made it meanwhile): nothing to undo.
  if (noted_dir && !done.directory_created) note(changes, made_dir, false);
  if (ec) {
    done.mesh_failure = fmt::format("failed to create {}: {}", dir.string(), ec.message());
    lines.push_back("[tarnwick] " + done.mesh_failure);
    return done;
  }
  done.directory_made = true;

  const std::set<std::string, std::less<>> keep(wanted.begin(), wanted.end());
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (keep.contains(path.filename().string())) continue;
    if (file_owner(path) == Owner::ours) {
      std::error_code ignored;
      if (fs::remove(path, ignored)) {
        note(changes, underlay::ResolverFileChange{dir.string(), path.filename().string()}, false);
      }
    }
  }

  for (const std::string& name : wanted) {
    const fs::path path = dir / name;
    if (name != "mesh" && file_owner(path) == Owner::foreign) {
      lines.push_back(fmt::format(
          "[tarnwick] {} exists and is not Tarnwick's - leaving it; {} is not routed to the mesh",
          path.string(), name));
      continue;
    }
    const underlay::ResolverFileChange file{dir.string(), name};
    note(changes, file, true);
    // Never through what is there: a link planted under our name is replaced, not followed.
    if (auto written = write_file_atomically(path, content); !written) {
      // What is there is as it was: only an own file of an earlier write is left to undo.
      if (file_owner(path) != Owner::ours) note(changes, file, false);
      std::string failure = fmt::format("failed to write {}: {}", path.string(), written.error());
      lines.push_back("[tarnwick] " + failure);
      if (name == "mesh") done.mesh_failure = std::move(failure);
    } else {
      done.written.push_back(name);
    }
  }
  return done;
}

// The pool itself failed: counted as a failure of its first step, so nothing was changed.
Reconciled pool_failed(const fs::path& dir) {
  Reconciled done;
  done.mesh_failure = fmt::format("failed to create {}: background task failed", dir.string());
  done.lines.push_back("[tarnwick] " + done.mesh_failure);
  return done;
}

// What the hand-over came to: the link's DNS where systemd-resolved runs, else the file of
// "mesh". None while the link waits for the resolver to answer.
std::optional<ResolverHandover::Outcome> handover_outcome(
    const Reconciled& files, const std::optional<LinkDnsOutcome>& link) {
  using State = LinkDnsOutcome::State;
  if (link && link->state == State::waiting) return std::nullopt;
  if (link && link->state == State::set) return ResolverHandover::Outcome{true, {}};
  if (link && link->state == State::failed) return ResolverHandover::Outcome{false, link->failure};
  if (files.mesh_failure.empty()) return ResolverHandover::Outcome{true, {}};
  return ResolverHandover::Outcome{false, files.mesh_failure};
}

}  // namespace

void ResolverHandover::set(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = std::move(outcome);
}

std::optional<ResolverHandover::Outcome> ResolverHandover::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

bool valid_resolver_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::string resolver_file_content(const asio::ip::address_v4& tunnel_address) {
  return fmt::format("{}\nnameserver {}\n", kResolverMarker, tunnel_address.to_string());
}

ResolverNames resolver_names(const DnsState& dns) {
  std::vector<std::string> domains;
  for (const DnsNameservers& entry : dns.nameservers) {
    domains.insert(domains.end(), entry.domains.begin(), entry.domains.end());
  }
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());

  ResolverNames out;
  out.wanted.push_back("mesh");
  auto take = [&out](const std::string& name) {
    if (!valid_resolver_name(name)) {
      ++out.refused;
    } else if (out.wanted.size() >= kMaxResolverFiles) {
      ++out.left_out;
    } else {
      out.wanted.push_back(name);
    }
  };
  for (const std::string& domain : domains) {
    if (domain != "mesh") take(domain);
  }
  // The records map is already in byte order.
  for (const auto& [name, address] : dns.records) take(name);
  return out;
}

std::vector<std::string> wanted_resolver_names(const DnsState& dns) {
  return resolver_names(dns).wanted;
}

asio::awaitable<void> sync_resolver_files(ResolverSync sync) {
  auto held = co_await sync.lock->mutex.lock();
  if (sync.lock->closed) co_return;
  ResolverNames chosen;
  {
    auto guard = co_await sync.dns->lock.read();
    chosen = resolver_names(sync.dns->value);
  }
  if (chosen.refused > 0) {
    log_line_to(sync.log, fmt::format("[tarnwick] resolver files: refused {} name(s) that "
                                      "cannot name a resolver file",
                                      chosen.refused));
  }
  if (chosen.left_out > 0) {
    log_line_to(sync.log, fmt::format("[tarnwick] resolver files: left out {} name(s) past the "
                                      "limit of {} files",
                                      chosen.left_out, kMaxResolverFiles));
  }
  const std::vector<std::string> wanted = std::move(chosen.wanted);
  runtime::BlockingPool& pool = sync.pool ? *sync.pool : fallback_pool();
  auto work = [dir = sync.dir, wanted, content = resolver_file_content(sync.tunnel_address),
               changes = sync.changes] { return reconcile(dir, wanted, content, changes.get()); };
  Reconciled done;
  try {
    done = co_await pool.run(std::move(work));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    done = pool_failed(sync.dir);
  } catch (const std::exception&) {
    done = pool_failed(sync.dir);
  }
  if (done.directory_created) sync.lock->created_dir = true;
  for (const std::string& line : done.lines) log_line_to(sync.log, line);
  // The summary names what is in place now; what was left or failed has its own line above.
  if (!done.written.empty()) {
    std::string names;
    for (const std::string& name : done.written) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    std::string summary = fmt::format("[tarnwick] {}: {} -> {}", sync.dir.string(), names,
                                      sync.tunnel_address.to_string());
    if (summary != sync.lock->last_summary) {
      log_line_to(sync.log, summary);
      sync.lock->last_summary = std::move(summary);
    }
  }
  // The link does not depend on the directory: resolved is told even when the files failed.
  std::optional<LinkDnsOutcome> link;
  if (sync.link_dns) {
    link = co_await apply_link_dns(*sync.link_dns, sync.interface_name, sync.tunnel_address, wanted,
                                   sync.log);
  }
  if (auto outcome = handover_outcome(done, link)) sync.lock->handover.set(std::move(*outcome));
}

void spawn_resolver_sync(const asio::any_io_executor& executor, ResolverSync sync) {
  // The handle is dropped: the reconcile runs on by itself.
  (void)runtime::Task::spawn(executor, sync_resolver_files(std::move(sync)));
}

void remove_resolver_files(const fs::path& dir, const std::function<void(std::string_view)>& log,
                           bool created_dir, underlay::HostChanges* changes) {
  std::error_code ec;
  std::size_t removed = 0;
  fs::directory_iterator it(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log_line_to(log, fmt::format("[tarnwick] failed to list {}: {}", dir.string(), ec.message()));
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (path.filename() != "mesh" && file_owner(path) != Owner::ours) continue;
    std::error_code failed;
    if (fs::remove(path, failed)) {
      ++removed;
      note(changes, underlay::ResolverFileChange{dir.string(), path.filename().string()}, false);
    } else if (failed) {
      log_line_to(
          log, fmt::format("[tarnwick] failed to remove {}: {}", path.string(), failed.message()));
    }
  }
  if (removed > 0) log_line_to(log, "[tarnwick] removed Tarnwick's /etc/resolver files");
  // A directory the tunnel made goes with it, unless something else has put a file there.
  if (created_dir) {
    std::error_code left;
    if (fs::remove(dir, left)) {
      note(changes, underlay::ResolverDirChange{dir.string()}, false);
      log_line_to(log,
                  fmt::format("[tarnwick] removed {}, which the tunnel had created", dir.string()));
    }
  }
}

asio::awaitable<void> close_and_remove_resolver_files(
    ResolverLock& lock, const fs::path& dir, std::function<void(std::string_view)> log,
    std::shared_ptr<LinkDns> link_dns, std::string interface_name,
    std::shared_ptr<underlay::HostChanges> changes) {
  auto held = co_await lock.mutex.lock();
  lock.closed = true;
  if (link_dns) co_await revert_link_dns(*link_dns, interface_name, log);
  remove_resolver_files(dir, log, lock.created_dir, changes.get());
}

}  // namespace tarnwick_core::tunnel
