// Split DNS through resolver files: one file per domain in the resolver directory, naming
// this tunnel's address as the domain's nameserver, for the device names under "mesh", the
// pushed records and the domains with pushed nameservers. Our files begin with a marker line;
// a file without it belongs to someone else and is never changed or removed, except the file
// named "mesh", which is always ours.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "config_agent/dispatch.hpp"
#include "dataplane/peer_state.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking_pool.hpp"
#include "tunnel/link_dns.hpp"
#include "underlay/host_changes.hpp"

namespace tarnwick_core::tunnel {

inline constexpr const char* kResolverDir = "/etc/resolver";

// The first line of every resolver file this client writes.
inline constexpr std::string_view kResolverMarker =
    "# managed by Tarnwick - removed when the tunnel stops";

// 1 to 253 bytes of lower-case letters, digits, "-" and ".", not beginning or ending with ".".
bool valid_resolver_name(std::string_view name);

// The content of every file: the marker line and the nameserver line.
std::string resolver_file_content(const boost::asio::ip::address_v4& tunnel_address);

// At most this many resolver files a configuration, "mesh" included: a pushed configuration
// with thousands of names must not become thousands of files (and one long resolvectl call).
inline constexpr std::size_t kMaxResolverFiles = 256;

struct ResolverNames {
  std::vector<std::string> wanted;
  std::size_t refused = 0;   // names that cannot be file names
  std::size_t left_out = 0;  // valid names past kMaxResolverFiles
};

// The names a DnsState wants files for, in order: "mesh", the valid nameserver domains other
// than "mesh" (sorted, each once), then the valid record names (sorted), the first
// kMaxResolverFiles of them.
ResolverNames resolver_names(const DnsState& dns);
std::vector<std::string> wanted_resolver_names(const DnsState& dns);

// Whether the system was pointed at the mesh resolver, so that the person can be told when
// mesh names resolve only at the tunnel's own resolver, not system-wide. With
// systemd-resolved the link's DNS is the hand-over; without it, the resolver files (the file
// of "mesh" written). Unknown until a reconcile can tell (the link waits for the resolver to
// answer); each later reconcile tells again. Read by the status without the resolver lock.
class ResolverHandover {
 public:
  struct Outcome {
    bool took = false;
    std::string failure;  // why not, as logged; empty when it took
  };
  void set(Outcome outcome);
  std::optional<Outcome> outcome() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Outcome> outcome_;
};

// Orders one run's reconciles. Teardown closes it after the last running reconcile, so one
// still queued then writes nothing and no file of ours outlives the tunnel.
struct ResolverLock {
  runtime::AsyncMutex mutex;
  bool closed = false;       // under `mutex`
  bool created_dir = false;  // under `mutex`: a reconcile of this run made the directory
  // under `mutex`: the last summary line logged, so that a reconcile that changes nothing
  // (every push of the peer list runs one) does not repeat it
  std::string last_summary;
  // What the last reconcile that could tell found.
  ResolverHandover handover;
};

// What one run's reconciles share.
struct ResolverSync {
  std::filesystem::path dir = kResolverDir;
  boost::asio::ip::address_v4 tunnel_address;
  std::shared_ptr<dataplane::RwCell<DnsState>> dns;
  std::shared_ptr<ResolverLock> lock;
  runtime::BlockingPool* pool = nullptr;      // a process-wide pool when null
  std::function<void(std::string_view)> log;  // the process log when empty
  // The tunnel link's DNS through systemd-resolved, kept in step with the files; none when
  // the run must leave the system's resolver alone (tests).
  std::string interface_name;
  std::shared_ptr<LinkDns> link_dns;
  // The journal of host changes; none when nothing keeps one.
  std::shared_ptr<underlay::HostChanges> changes;
};

// Makes the directory match the DnsState: stale own files removed, wanted files written
// (a foreign file of a wanted name is left alone), then one summary line of the files in
// place, none when no file could be written; then the link's DNS; then what came of the
// hand-over, in the lock's `handover`. All failures are logged.
boost::asio::awaitable<void> sync_resolver_files(ResolverSync sync);

// Starts sync_resolver_files detached; must be called from inside the runtime.
void spawn_resolver_sync(const boost::asio::any_io_executor& executor, ResolverSync sync);

// Removes the file named "mesh" and every file that begins with the marker line; the closing
// line is logged only when a file was removed, each failure on a line of its own (the file
// stays). With `created_dir`, the directory itself goes too when nothing else is left in it.
void remove_resolver_files(const std::filesystem::path& dir,
                           const std::function<void(std::string_view)>& log,
                           bool created_dir = false, underlay::HostChanges* changes = nullptr);

// Teardown's removal: waits for a reconcile that is writing, closes the lock, reverts the
// link's DNS when it was set, then removes the files, and the directory when a reconcile of
// this run created it and it is empty.
boost::asio::awaitable<void> close_and_remove_resolver_files(
    ResolverLock& lock, const std::filesystem::path& dir, std::function<void(std::string_view)> log,
    std::shared_ptr<LinkDns> link_dns = nullptr, std::string interface_name = {},
    std::shared_ptr<underlay::HostChanges> changes = nullptr);

}  // namespace tarnwick_core::tunnel
