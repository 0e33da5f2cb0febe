/*
 * Checks which names from the DNS state become resolver files, how a reconcile writes, replaces or
 * spares files in the resolver folder, and how teardown takes them away again. A test puts a
 * DnsState into a shared cell, runs the sync coroutine to its end, then compares the folder, the
 * log lines and the journal of host changes. Sync and teardown share one ResolverLock, which also
 * holds the hand-over outcome that the status reports. Teardown closes that lock and later syncs
 * on it write nothing, so a test that goes on after a teardown needs a new one.
 */
#include "tunnel/resolver_files.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/coro.hpp"
#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

const asio::ip::address_v4 kTunnel = asio::ip::make_address_v4("100.64.0.5");
// The exact content expected in a written file. The address must stay that of kTunnel, because the
// tests compare whole files with this text.
const std::string kOwn =
    "# managed by Tarnwick - removed when the tunnel stops\nnameserver 100.64.0.5\n";

// A valid name is also used as a file name in the folder, so "../etc" must fail here. The length
// limit is inclusive: 253 characters pass, 254 do not.
TEST(ResolverNames, Validity) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"mesh", true},      {"corp.example", true},        {"a-1.b2", true},
      {"", false},         {"Corp.example", false},       {"under_score.example", false},
      {".leading", false}, {"trailing.", false},          {"sp ace", false},
      {"../etc", false},   {std::string(253, 'a'), true}, {std::string(254, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_resolver_name(c.name), c.valid) << c.name;
}

// The expected list starts with "mesh", goes on with the nameserver domains and ends with the
// record names, the last two groups each in alphabetical order. "zeta.example" stands in both
// nameserver entries and comes once; "alpha.example" stands in an entry and in a record and comes
// in both groups. "mesh" as a pushed domain adds no second entry.
TEST(ResolverNames, WantedOrderDropsRepeatsAndInvalidNames) {
  DnsState dns;
  dns.nameservers = {{{"zeta.example", "under_score.example", "mesh"}, {kTunnel}},
                     {{"alpha.example", "zeta.example"}, {kTunnel}}};
  dns.records = {{"nas.home", kTunnel}, {"alpha.example", kTunnel}, {".bad", kTunnel}};
  EXPECT_THAT(wanted_resolver_names(dns),
              ElementsAre("mesh", "alpha.example", "zeta.example", "alpha.example", "nas.home"));
  // An empty state still wants "mesh", so a tunnel without any pushed DNS has one file.
  EXPECT_THAT(wanted_resolver_names(DnsState{}), ElementsAre("mesh"));
}

// Thousands of pushed names make at most kMaxResolverFiles files; what was refused or left out
// is counted for the sync's lines.
TEST(ResolverNames, AtMostTheLimitOfFilesWithTheRestCounted) {
  DnsState dns;
  DnsNameservers many{{}, {kTunnel}};
  // Zero-padded numbers make alphabetical order equal to numeric order, so the last name kept can
  // be computed from the limit.
  for (int i = 0; i < 5000; ++i) many.domains.push_back(fmt::format("d{:04}.example", i));
  many.domains.push_back("Bad_Name");
  dns.nameservers = {many};
  dns.records = {{"nas.home", kTunnel}};
  const ResolverNames names = resolver_names(dns);
  ASSERT_EQ(names.wanted.size(), kMaxResolverFiles);
  EXPECT_EQ(names.wanted.front(), "mesh");
  // "mesh" takes one place and the domains the others, counted from d0000. With a limit of 100,
  // for example, the last name kept would be d0098.
  EXPECT_EQ(names.wanted.back(), fmt::format("d{:04}.example", kMaxResolverFiles - 2));
  EXPECT_EQ(names.refused, 1u);
  // The domains that found no place, plus one for nas.home, which comes after them all. With a
  // limit of 100 that is 5000 - 99 + 1 = 4902. Bad_Name counts as refused and not as left out.
  EXPECT_EQ(names.left_out, 5000 - (kMaxResolverFiles - 1) + 1);
}

// What the journal of host changes was told, as "+ change" and "- change".
class RecordedChanges final : public underlay::HostChanges {
 public:
  void before(std::span<const underlay::HostChange> changes) override {
    std::lock_guard lock(mutex_);
    for (const auto& change : changes) lines_.push_back("+ " + describe(change));
  }
  void undone(std::span<const underlay::HostChange> changes) override {
    std::lock_guard lock(mutex_);
    for (const auto& change : changes) lines_.push_back("- " + describe(change));
  }
  // Empties the list as it returns it, so each expectation covers just the changes since the
  // previous take.
  Lines take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  // Keeps before, undone and take from overlapping, whichever thread the reports come from.
  std::mutex mutex_;
  Lines lines_;
};

// One folder, one DNS cell and one lock serve every sync of a test, so a second sync meets the
// files and the lock state that the first one left.
class ResolverSyncTest : public ::testing::Test {
 protected:
  // Replaces the whole DNS state and runs one reconcile to its end. An empty dir means the scratch
  // folder. No pool, link name or link is given, so the files alone decide the outcome here.
  void sync(const DnsState& state, fs::path dir = {}) {
    dns_->value = state;
    run(sync_resolver_files(ResolverSync{dir.empty() ? dir_.path() : dir,
                                         kTunnel,
                                         dns_,
                                         lock_,
                                         nullptr,
                                         [this](std::string_view l) { lines_.emplace_back(l); },
                                         {},
                                         nullptr,
                                         changes_}));
  }
  void run(asio::awaitable<void> body) { tarnwick_test::run_to_end(ioc_, std::move(body)); }
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // a reconcile reads it.
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_.path() / name) << content;
  }
  std::string read(const std::string& name) { return tarnwick_test::read_file(dir_.path() / name); }
  std::function<void(std::string_view)> log() {
    return [this](std::string_view l) { lines_.emplace_back(l); };
  }
  // The line a sync logs after it changed something; names must be in the order the sync wants
  // them, separated by a comma and a space.
  std::string summary(const std::string& names) const {
    return "[tarnwick] " + dir_.path().string() + ": " + names + " -> 100.64.0.5";
  }

  asio::io_context ioc_;
  tarnwick_test::TempDir dir_;
  std::shared_ptr<dataplane::RwCell<DnsState>> dns_ =
      std::make_shared<dataplane::RwCell<DnsState>>();
  std::shared_ptr<ResolverLock> lock_ = std::make_shared<ResolverLock>();
  Lines lines_;
  std::shared_ptr<RecordedChanges> changes_ = std::make_shared<RecordedChanges>();
};

TEST_F(ResolverSyncTest, WritesWantedFilesAndLeavesForeignOnes) {
  write("mesh", "nameserver 192.0.2.1\n");           // foreign, but "mesh" is always ours
  write("corp.example", "nameserver 192.0.2.53\n");  // foreign with a wanted name
  write("old.example", std::string(kOwn));           // ours, no longer wanted
  // Agrees with kOwn up to the word "stops", then differs, and has no nameserver line.
  write("marker.example", "# managed by Tarnwick - removed when the tunnel stops and more\n");
  write("other.example", "search example\n");  // foreign, not wanted
  DnsState dns;
  dns.nameservers = {{{"corp.example", "lab.example"}, {kTunnel}}};
  sync(dns);

  EXPECT_EQ(read("mesh"), kOwn);
  EXPECT_EQ(read("lab.example"), kOwn);
  EXPECT_EQ(read("corp.example"), "nameserver 192.0.2.53\n");
  EXPECT_EQ(read("other.example"), "search example\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "old.example"));
  EXPECT_FALSE(fs::exists(dir_.path() / "marker.example"));  // the beginning is what counts
  // The refusal comes before the summary, and the summary leaves corp.example out because no file
  // of ours is in place for it.
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] " + (dir_.path() / "corp.example").string() +
                                      " exists and is not Tarnwick's - leaving it; corp.example "
                                      "is not routed to the mesh",
                                  summary("mesh, lab.example")));

  // Every push runs a reconcile: one that changes what is in place says so again, one that
  // changes nothing says nothing.
  lines_.clear();
  sync(dns);
  // A refusal is repeated as long as the name is wanted. The summary is missing this time because
  // mesh and lab.example already hold the right content.
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] " + (dir_.path() / "corp.example").string() +
                                  " exists and is not Tarnwick's - leaving it; corp.example "
                                  "is not routed to the mesh"));
  lines_.clear();
  // Dropping corp.example from the state ends its refusal line, and lab.example goes because
  // nothing wants it any more.
  dns.nameservers = {{{"dev.example"}, {kTunnel}}};
  sync(dns);
  EXPECT_THAT(lines_, ElementsAre(summary("mesh, dev.example")));
  lines_.clear();
  // Set without a reconcile: the next sync comes after teardown, and must have names that it would
  // write if the lock were still open.
  dns.nameservers = {{{"corp.example", "lab.example"}, {kTunnel}}};

  // Teardown removes ours, leaves the rest (the directory, which was there before, too), and
  // a reconcile queued behind it writes nothing.
  lines_.clear();
  run(close_and_remove_resolver_files(*lock_, dir_.path(), log()));
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] removed Tarnwick's /etc/resolver files"));
  EXPECT_TRUE(fs::is_directory(dir_.path()));
  EXPECT_FALSE(fs::exists(dir_.path() / "mesh"));
  EXPECT_FALSE(fs::exists(dir_.path() / "lab.example"));
  EXPECT_TRUE(fs::exists(dir_.path() / "corp.example"));
  EXPECT_TRUE(fs::exists(dir_.path() / "other.example"));
  lines_.clear();
  sync(dns);
  EXPECT_FALSE(fs::exists(dir_.path() / "mesh"));
  // Not even the refusal of corp.example is logged: a sync that finds the lock closed stops before
  // it looks at the names.
  EXPECT_TRUE(lines_.empty());
}

// Whoever can write the resolver folder must not be able to make the tunnel write, truncate
// or remove a file elsewhere through a link named like one of ours.
TEST_F(ResolverSyncTest, LinksUnderOurNamesAreReplacedOrLeftNeverFollowed) {
  tarnwick_test::TempDir outside;
  const fs::path precious = outside.path() / "precious";
  const fs::path marked = outside.path() / "marked";
  std::ofstream(precious) << "keep me\n";
  // The target holds our exact text, so a check that read through the links would take lab.example
  // and old.example for ours. They count as foreign because they are links.
  std::ofstream(marked) << kOwn;
  fs::create_symlink(precious, dir_.path() / "mesh");
  fs::create_symlink(marked, dir_.path() / "lab.example");
  fs::create_symlink(marked, dir_.path() / "old.example");
  DnsState dns;
  dns.nameservers = {{{"lab.example"}, {kTunnel}}};
  sync(dns);

  EXPECT_EQ(tarnwick_test::read_file(precious), "keep me\n");
  EXPECT_EQ(tarnwick_test::read_file(marked), kOwn);
  // The link itself was replaced by a regular file. Opening the name for writing would have gone
  // through it and emptied the target.
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "mesh"));
  EXPECT_EQ(read("mesh"), kOwn);
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "lab.example"));  // not ours: left, with its line
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "old.example"));
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] " + (dir_.path() / "lab.example").string() +
                                      " exists and is not Tarnwick's - leaving it; lab.example "
                                      "is not routed to the mesh",
                                  summary("mesh")));

  // Teardown meets links whose target looks like ours, and both targets must outlive it. The empty
  // log function means that no lines are wanted.
  run(close_and_remove_resolver_files(*lock_, dir_.path(), {}));
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_TRUE(fs::exists(marked));
}

// The tunnel made the folder: it goes at teardown when it is empty, and stays when someone
// else has put a file in it meanwhile.
TEST_F(ResolverSyncTest, AFolderTheTunnelCreatedGoesWithItWhenEmpty) {
  const fs::path made = dir_.path() / "resolver";
  DnsState dns;
  dns.records = {{"nas.home", kTunnel}};
  sync(dns, made);
  EXPECT_TRUE(fs::exists(made / "nas.home"));
  // The journal hears of the folder and each file before they are made.
  EXPECT_THAT(changes_->take(), ElementsAre("+ resolver directory " + made.string(),
                                            "+ resolver file " + made.string() + "/mesh",
                                            "+ resolver file " + made.string() + "/nas.home"));
  dns.records.clear();
  sync(dns, made);
  // nas.home is struck first, then mesh is announced again although the first sync wrote it. The
  // folder is not announced again, as it is already there.
  EXPECT_THAT(changes_->take(), ElementsAre("- resolver file " + made.string() + "/nas.home",
                                            "+ resolver file " + made.string() + "/mesh"));
  lines_.clear();
  run(close_and_remove_resolver_files(*lock_, made, log(), nullptr, {}, changes_));
  EXPECT_FALSE(fs::exists(made));
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] removed Tarnwick's /etc/resolver files",
                                  "[tarnwick] removed " + made.string() +
                                      ", which the tunnel had created"));
  // The file is struck before the folder, since a folder can be removed only once it is empty.
  EXPECT_THAT(changes_->take(), ElementsAre("- resolver file " + made.string() + "/mesh",
                                            "- resolver directory " + made.string()));
  dns.records = {{"nas.home", kTunnel}};

  // The teardown above closed the old lock; with it this sync would write nothing and the folder
  // would not come back.
  lock_ = std::make_shared<ResolverLock>();
  sync(dns, made);
  std::ofstream(made / "someone-else") << "search example\n";
  run(close_and_remove_resolver_files(*lock_, made, log()));
  EXPECT_TRUE(fs::exists(made / "someone-else"));
  EXPECT_FALSE(fs::exists(made / "mesh"));
}

// A user without write access to the folder: every failure is said, and nothing claims files
// that were never written or removed. Run in a child process that has given up root.
TEST_F(ResolverSyncTest, AnUnwritableFolderIsLoggedAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Other users may list and enter the folder but not write to it, so the child fails at creating
  // the files and not at reaching them.
  fs::permissions(dir_.path(), fs::perms(0755));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Exit status 3 tells the parent that this step failed.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    asio::io_context io;
    // Made after the fork, because threads of the parent do not exist in the child. The io_context
    // is a new one for the same reason of keeping apart from the fixture's.
    runtime::BlockingPool pool(1);
    auto lock = std::make_shared<ResolverLock>();
    auto dns = std::make_shared<dataplane::RwCell<DnsState>>();
    dns->value.records = {{"nas.home", kTunnel}};
    std::string text;
    auto log = [&text](std::string_view l) { text.append(l).append("\n"); };
    auto changes = std::make_shared<RecordedChanges>();
    tarnwick_test::run_to_end(
        io, sync_resolver_files(
                ResolverSync{dir_.path(), kTunnel, dns, lock, &pool, log, {}, nullptr, changes}));
    // What the status would tell this user.
    const auto handover = lock->handover.outcome();
    // Read before teardown, so that it shows what the reconcile alone recorded. An outcome without
    // a value means that nothing is known yet.
    text.append("handover: ")
        .append(!handover        ? "unknown"
                : handover->took ? "took"
                                 : handover->failure)
        .append("\n");
    tarnwick_test::run_to_end(
        io, close_and_remove_resolver_files(*lock, dir_.path(), log, nullptr, {}, changes));
    // A file that was never written is struck at once: the journal holds nothing at the end.
    for (const std::string& line : changes->take()) text.append("journal ").append(line + "\n");
    const bool sent =
        ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // _exit skips the destructors and exit handlers copied from the parent, so the child neither
    // cleans up the fixture nor reports test results of its own.
    _exit(sent ? 0 : 4);
  }
  // While the parent holds a write end itself, read would never report the end of the data and the
  // loop below would hang.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // Reads to the end before waiting for the child; the other way round, a child blocked on a full
  // pipe and a waiting parent would hold each other up.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string mesh_failed =
      "failed to write " + (dir_.path() / "mesh").string() + ": Permission denied (os error 13)";
  // Both files fail, but the hand-over carries the failure of mesh alone. Teardown adds no
  // "removed" line, as there was nothing to remove, and each journal entry is struck before the
  // next file is tried.
  EXPECT_EQ(text, "[tarnwick] " + mesh_failed + "\n[tarnwick] failed to write " +
                      (dir_.path() / "nas.home").string() +
                      ": Permission denied (os error 13)\nhandover: " + mesh_failed + "\n" +
                      "journal + resolver file " + (dir_.path() / "mesh").string() + "\n" +
                      "journal - resolver file " + (dir_.path() / "mesh").string() + "\n" +
                      "journal + resolver file " + (dir_.path() / "nas.home").string() + "\n" +
                      "journal - resolver file " + (dir_.path() / "nas.home").string() + "\n");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// What the status tells the person: whether the system sends mesh names to the tunnel's
// resolver. Where systemd-resolved runs, the link decides; elsewhere the file of "mesh".
TEST_F(ResolverSyncTest, TheHandOverIsRecordedAsItCame) {
  // A regular file in the path makes creating the folder fail even for root, whom permissions
  // would not stop.
  write("blocker", "a file where the folder should be");
  const fs::path blocked = dir_.path() / "blocker" / "resolver";
  const fs::path good = dir_.path() / "resolver";
  const std::string cannot_create = "failed to create " + blocked.string() + ": ";
  // none passes no LinkDns at all; waiting has one that is not answering; absent and runs differ
  // in what the bus query replies, "b false" or "b true".
  enum Link { none, waiting, absent, runs };
  const struct {
    const char* what;
    bool files_ok;
    Link link;
    const char* resolvectl_error;  // null: resolvectl succeeds
    std::optional<bool> took;
    std::string failure_prefix;
  } cases[] = {
      {"no link: the file of mesh written", true, none, nullptr, true, ""},
      {"no link: the folder cannot be made", false, none, nullptr, false, cannot_create},
      {"the resolver does not answer yet", false, waiting, nullptr, std::nullopt, ""},
      {"no resolved: the files decide", false, absent, nullptr, false, cannot_create},
      {"no resolved: the files written", true, absent, nullptr, true, ""},
      {"resolved takes the link, the files fail", false, runs, nullptr, true, ""},
      {"resolved refuses the link", true, runs, "Access denied", false,
       "resolvectl dns utun3 failed: Access denied"},
  };
  for (const auto& c : cases) {
    // A new lock for each case, because the teardown at the end of the loop closes it and because
    // an earlier outcome must not show through.
    auto lock = std::make_shared<ResolverLock>();
    std::shared_ptr<LinkDns> link;
    if (c.link != none) {
      link = std::make_shared<LinkDns>();
      link->resolvectl = "/bin/sh";  // any program that exists stands for resolvectl
      link->answering = c.link != waiting;
      // The bus query tells whether the resolver runs; any other program counts as resolvectl and
      // fails when the case has an error text. The coroutine reads c through the closure stored in
      // link->run, so it has to finish before link is released at the end of the iteration.
      link->run = [&c](std::string program,
                       std::vector<std::string>) -> asio::awaitable<Result<std::string>> {
        if (program == kBusctlProgram) co_return std::string(c.link == runs ? "b true" : "b false");
        if (c.resolvectl_error) co_return Error{c.resolvectl_error};
        co_return std::string{};
      };
    }
    run(sync_resolver_files(ResolverSync{c.files_ok ? good : blocked, kTunnel, dns_, lock, nullptr,
                                         log(), "utun3", link, nullptr}));
    const auto handover = lock->handover.outcome();
    // Without a value the outcome is still open: while the resolver does not answer, even a folder
    // that cannot be made is not recorded as a failure.
    ASSERT_EQ(handover.has_value(), c.took.has_value()) << c.what;
    if (!handover) continue;
    EXPECT_EQ(handover->took, *c.took) << c.what;
    if (*c.took) {
      EXPECT_EQ(handover->failure, "") << c.what;
    } else {
      EXPECT_THAT(handover->failure, ::testing::StartsWith(c.failure_prefix)) << c.what;
      EXPECT_NE(handover->failure, "") << c.what;
    }
    // Removes what this case wrote, so that the next one does not find its files in place.
    run(close_and_remove_resolver_files(*lock, good, {}));
  }

  // Each reconcile tells again: a folder that can be made later mends what the first found.
  sync(DnsState{}, blocked);
  // Both syncs use the fixture's lock, which is still open, so the second outcome replaces the
  // first.
  EXPECT_EQ(lock_->handover.outcome()->took, false);
  sync(DnsState{}, good);
  EXPECT_EQ(lock_->handover.outcome()->took, true);
}

TEST_F(ResolverSyncTest, DirectoryThatCannotBeMadeEndsTheReconcile) {
  write("blocker", "a file where the directory should be");
  const fs::path dir = dir_.path() / "blocker" / "resolver";
  sync(DnsState{}, dir);
  // Exactly one line: without a folder the reconcile stops, and no failure for the file of mesh
  // follows.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0],
              ::testing::StartsWith("[tarnwick] failed to create " + dir.string() + ": "));
  // Written down before the attempt, struck once it failed: no journal is left for it.
  EXPECT_THAT(changes_->take(), ElementsAre("+ resolver directory " + dir.string(),
                                            "- resolver directory " + dir.string()));
}

}  // namespace
}  // namespace tarnwick_core::tunnel
