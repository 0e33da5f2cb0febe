// The journal of host changes: before a run changes the host (a resolver file, its nftables
// table with the forwarding switch, an exit node's route) the helper writes down what it is
// about to change, and strikes it again once it undid the change itself. A
// helper that dies leaves its journal behind; the next helper undoes what it still holds
// before it does anything else, so no crash leaves resolver files, tables, forwarding or
// routes behind.
//
// One file per helper process, "helper-<netns>-<pid>-<tag>.journal" in the journal folder,
// locked (flock) for as long as that helper runs: a journal whose lock can be taken belongs to
// a helper that has ended. The lock, not the process id, tells a live helper's journal: helpers
// in other PID namespaces (containers sharing the host's network and /run) may have the same
// process id, so the name also has a random tag, and a helper takes only a name that no file
// has yet. A helper undoes only journals of its own network namespace (the inode number in the
// name): forwarding, tables and routes are the namespace's own. Each line is "+ " (about to be
// made) or "- " (undone) and the change as a JSON object.
//
// A journal is read back as untrusted input, from a folder its user can write: a line can only
// name the kinds of change a helper makes (its own resolver files in its own resolver
// directory, a tunnel's NAT table, the exit node's host routes and IPv6 block), with every
// name, path and prefix checked, and it only says where to look. What decides is the mark on
// the object (underlay/host_marks.hpp): a resolver file goes only with the marker line, a
// table only with the program's name and when the device its comment names by index is gone
// (whatever device has its name now), forwarding only back to the value in that table's
// comment and only while it holds what the program set, a route only with the program's
// protocol, its device named, and when the tunnel device it was made for is gone. Routes
// through a tunnel's device are never undone from a journal: they went with the device. What it
// undoes it does with commands it formats itself. Anything else is refused with a line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "underlay/host_changes.hpp"
#include "underlay/host_network.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tunnel {

// The journal folder of a helper that runs as root.
inline constexpr const char* kRootJournalDir = "/run/tarnwick";

// A journal is read up to this size, in whole lines; what lies beyond is not read.
inline constexpr std::size_t kMaxJournalRead = 1024 * 1024;
// A line is at most this long; a longer one is refused.
inline constexpr std::size_t kMaxJournalLine = 4096;

// The journal's file name for the helper `pid` in the calling thread's network namespace,
// with its random tag.
std::string journal_file_name(pid_t pid, std::uint64_t tag);
// The name without a tag, as the previous version named its journals; such a journal left
// behind is undone all the same.
std::string journal_file_name(pid_t pid);

// The line for one change, without its line feed.
std::string journal_line(bool made, const underlay::HostChange& change);

struct JournalEntry {
  bool made = true;
  underlay::HostChange change;
};
// One line, checked; the error says why it was refused.
Result<JournalEntry> read_journal_line(std::string_view line);

// At most this many refused lines of one journal are told one by one; the rest are counted.
inline constexpr std::size_t kMaxRefusedShown = 100;

// What a journal's text still holds, in the order the changes were made; why each of the first
// kMaxRefusedShown refused lines was refused, and how many were refused in all.
struct JournalContent {
  std::vector<underlay::HostChange> outstanding;
  std::vector<std::string> refused;
  std::size_t refused_count = 0;
};
JournalContent read_journal(std::string_view text);

// `folder`, made (0700) when missing, when it is an absolute path without "." or ".." parts
// and a folder (not a link) of this process's user that no one else can write to.
Result<std::filesystem::path> prepare_journal_folder(const std::filesystem::path& folder);

// This helper's journal.
class HostJournal final : public underlay::HostChanges {
 public:
  // What a journal that cannot be written says, each time that changes: why crash clean-up
  // is off ("cannot write the journal in F: ..."), or nothing once every change is written
  // again.
  using Report = std::function<void(const std::optional<std::string>& trouble)>;

  // Creates and locks a new journal_file_name(pid, tag) in `folder`, with a tag that no file
  // there has: never another helper's journal.
  static Result<std::shared_ptr<HostJournal>> open(const std::filesystem::path& folder, pid_t pid);
  // As `open`, but a journal is kept even when no file can be made or written now (a full
  // file system): the changes are held here, and the file is made or written again with all
  // of them at the next change or retry(), once the file system takes them. Each write that
  // fails is counted.
  static std::shared_ptr<HostJournal> keep(const std::filesystem::path& folder, pid_t pid,
                                           Report report = {});
  ~HostJournal() override;
  HostJournal(const HostJournal&) = delete;
  HostJournal& operator=(const HostJournal&) = delete;

  void before(std::span<const underlay::HostChange> changes) override;
  void undone(std::span<const underlay::HostChange> changes) override;

  // Ends the journal: the file goes when nothing is left in it, otherwise it stays for the
  // next helper to undo. Further changes are not written.
  void close();

  // The file's path; empty while none could be made.
  std::filesystem::path path() const;
  std::size_t outstanding() const;
  // What it holds, in the order the changes were made.
  std::vector<underlay::HostChange> held() const;

  // Why the file does not hold every change now; none while it does.
  std::optional<std::string> trouble() const;
  // How many writes (or attempts to make the file) failed since the journal began.
  std::uint64_t failed_writes() const;
  // Makes or writes the file again when the last attempt failed.
  void retry();

 private:
  HostJournal(std::filesystem::path folder, pid_t pid, std::filesystem::path path, int fd,
              Report report)
      : folder_(std::move(folder)),
        pid_(pid),
        path_(std::move(path)),
        fd_(fd),
        report_(std::move(report)) {}
  void append_locked(const std::string& text);
  bool compact_locked();
  void rewrite_locked();
  void failed_locked(int err);

  struct Held {
    std::uint64_t order = 0;
    underlay::HostChange change;
  };

  const std::filesystem::path folder_;
  const pid_t pid_ = 0;
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool closed_ = false;
  // The file does not hold what `held_` says (a write failed, or there is no file yet): it is
  // written whole at the next chance.
  bool stale_ = false;
  std::optional<std::string> trouble_;
  std::uint64_t failed_writes_ = 0;
  Report report_;
  std::uint64_t next_order_ = 0;
  std::size_t written_ = 0;     // bytes in the file
  std::size_t held_bytes_ = 0;  // bytes the held changes take as lines
  std::unordered_map<std::string, Held> held_;
};

// Undoing is bounded, so that a journal (a forged one too) holds a helper only so long before
// it answers: one pass (a helper's start, a start's look at its own journal) undoes at most
// kMaxUndoChanges objects and stops after kUndoTimeLimit, and stops at once when nobody waits
// for it any more. Lines that name one object (a host route with two gateways) undo it once.
inline constexpr std::size_t kMaxUndoChanges = 1024;
inline constexpr std::chrono::seconds kUndoTimeLimit{3};

struct UndoBounds {
  std::size_t max_changes = kMaxUndoChanges;
  runtime::Duration max_time = kUndoTimeLimit;
  runtime::Clock* clock = nullptr;  // the system's when none
  // Asked before each change: true once nobody waits for the undo (the helper's socket
  // closed). Nothing more is undone or started then.
  std::function<bool()> given_up;
};

// Undoes what the journals of ended helpers of the calling thread's network namespace in
// `folder` still hold, newest change first, and removes each once every change in it was
// undone or found gone; what could not be undone, or was not reached within the bounds, is
// logged and stays in its journal for the next helper. A journal whose helper runs is
// left alone, and so is one of another namespace unless that namespace no longer exists
// (platform/net_namespaces.hpp): then it is removed, nothing undone, since the forwarding, tables
// and routes it names went with the namespace (resolver files it names are left: their marker does
// not tell which tunnel wrote them, and a live one elsewhere may share the folder). Only regular
// files of this user are opened, never waiting (a FIFO named like a journal is passed over).
// Resolver files are undone only in `resolver_dir`. Never fails: refused lines (the first
// kMaxRefusedShown, then their count) and each failed undo have a line in `log`.
boost::asio::awaitable<void> undo_ended_journals(std::filesystem::path folder,
                                                 underlay::HostNetwork& host,
                                                 std::filesystem::path resolver_dir,
                                                 std::function<void(std::string_view)> log,
                                                 UndoBounds bounds = {});

// Undoes what this helper's own journal still holds from runs that ended (a stop that could
// not undo something), by the same marks, and strikes what is settled. Only while no tunnel of
// this helper runs. Within the same bounds; what is not settled stays held.
boost::asio::awaitable<void> undo_left_by_earlier_runs(HostJournal& journal,
                                                       underlay::HostNetwork& host,
                                                       std::filesystem::path resolver_dir,
                                                       std::function<void(std::string_view)> log,
                                                       UndoBounds bounds = {});

}  // namespace tarnwick_core::tunnel
