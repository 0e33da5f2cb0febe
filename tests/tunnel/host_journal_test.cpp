#include "tunnel/host_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "support/coro.hpp"
#include "support/fake_host_network.hpp"
#include "support/temp_dir.hpp"

// A moment of the test's own in every unlink of this program, the scan's included: a live
// helper's step made to fall between the scan's lock and its unlink every time.
namespace {
std::function<void(const char*)> journal_test_before_unlink;
}  // namespace

extern "C" int unlink(const char* path) noexcept {
  if (journal_test_before_unlink) journal_test_before_unlink(path);
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

namespace tarnwick_core::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using underlay::HostChange;

asio::ip::address_v4 v4(const char* text) {
  return asio::ip::make_address_v4(text);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::vector<HostChange>& every_kind() {
  static const std::vector<HostChange> changes = {
      underlay::ResolverFileChange{"/etc/resolver", "corp.example"},
      underlay::ResolverDirChange{"/etc/resolver"},
      underlay::NftTableChange{"ip", "tarnwick_utun7"},
      underlay::NftTableChange{"ip", "tarnwick_utun7", 9},
      underlay::HostRouteChange{v4("203.0.113.7"), v4("192.168.1.1"), "eth0", 9},
      underlay::HostRouteChange{v4("203.0.113.8"), std::nullopt, "wlp2s0", 9},
      underlay::Ipv6BlockChange{"::/1", 9},
      underlay::Ipv6BlockChange{"8000::/1", 9},
  };
  return changes;
}

TEST(HostJournalLines, EveryKindOfChangeReadsBackAsItself) {
  for (const HostChange& change : every_kind()) {
    for (bool made : {true, false}) {
      const std::string line = journal_line(made, change);
      SCOPED_TRACE(line);
      auto entry = read_journal_line(line);
      ASSERT_TRUE(entry) << entry.error();
      EXPECT_EQ(entry->made, made);
      EXPECT_EQ(entry->change, change);
    }
  }
  EXPECT_EQ(journal_line(true, underlay::NftTableChange{"ip", "tarnwick_utun7"}),
            R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick_utun7"})");
  EXPECT_EQ(journal_line(true, underlay::NftTableChange{"ip", "tarnwick_utun7", 9}),
            R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick_utun7","index":9})");
}

// A journal is read back as untrusted input: only what a helper itself changes can be named,
// with every name, path and prefix in the form the helper writes it.
TEST(HostJournalLines, LinesThatNameAnythingElseAreRefused) {
  const struct {
    const char* why;
    std::string line;
  } cases[] = {
      {"a path in the name",
       R"(+ {"kind":"resolver-file","dir":"/etc/resolver","name":"../passwd"})"},
      {"a slash in the name", R"(+ {"kind":"resolver-file","dir":"/etc/resolver","name":"a/b"})"},
      {"upper case name", R"(+ {"kind":"resolver-file","dir":"/etc/resolver","name":"Mesh"})"},
      {"relative folder", R"(+ {"kind":"resolver-file","dir":"etc/resolver","name":"mesh"})"},
      {"dot-dot folder",
       R"(+ {"kind":"resolver-file","dir":"/etc/resolver/../shadow","name":"x"})"},
      {"extra field", R"(+ {"kind":"resolver-file","dir":"/etc/resolver","name":"mesh","x":1})"},
      {"folder of a dot", R"(+ {"kind":"resolver-dir","dir":"/etc/./resolver"})"},
      {"another family", R"(+ {"kind":"nft-table","family":"inet","name":"tarnwick_utun7"})"},
      {"another table", R"(+ {"kind":"nft-table","family":"ip","name":"filter"})"},
      {"the name without a device", R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick"})"},
      {"the name with a space", R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick_a b"})"},
      {"table of device 0",
       R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick_utun7","index":0})"},
      {"table of a negative device",
       R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick_utun7","index":-4})"},
      {"table index as text",
       R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick_utun7","index":"4"})"},
      // Forwarding goes back only to what the program's table keeps.
      {"forwarding from the journal", R"(+ {"kind":"ip-forward","found":0})"},
      // Routes through a device go with the device.
      {"a route through a device",
       R"(+ {"kind":"device-route","network":"10.0.0.0/8","device":"eth0","index":2})"},
      {"device with a space",
       R"(+ {"kind":"host-route","host":"203.0.113.7","device":"eth0 up","metric":9})"},
      {"device with a semicolon",
       R"(+ {"kind":"host-route","host":"203.0.113.7","device":"a;reboot","metric":9})"},
      {"device name too long",
       R"(+ {"kind":"host-route","host":"203.0.113.7","device":"abcdefghijklmnop","metric":9})"},
      {"host route with a prefix",
       R"(+ {"kind":"host-route","host":"203.0.113.7/32","device":"eth0","metric":9})"},
      {"host route with a bad gateway",
       R"(+ {"kind":"host-route","host":"203.0.113.7","gateway":"gw","device":"eth0","metric":9})"},
      {"host route of no tunnel",
       R"(+ {"kind":"host-route","host":"203.0.113.7","device":"eth0"})"},
      {"host route of tunnel 0",
       R"(+ {"kind":"host-route","host":"203.0.113.7","device":"eth0","metric":0})"},
      {"another IPv6 block", R"(+ {"kind":"ipv6-block","half":"::/0","metric":9})"},
      {"IPv6 block of no tunnel", R"(+ {"kind":"ipv6-block","half":"::/1"})"},
      {"IPv6 block of a negative tunnel", R"(+ {"kind":"ipv6-block","half":"::/1","metric":-1})"},
      {"unknown kind", R"(+ {"kind":"shell","command":"rm -rf /"})"},
      {"no sign", R"({"kind":"nft-table","family":"ip","name":"tarnwick_utun7"})"},
      {"not JSON", "+ nft delete table ip filter"},
      {"an array", R"(+ ["nft-table"])"},
      {"too long", "+ " + std::string(kMaxJournalLine, ' ') + "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(read_journal_line(c.line));
  }
}

TEST(HostJournalLines, WhatAJournalStillHoldsInTheOrderItWasMade) {
  const HostChange table = underlay::NftTableChange{"ip", "tarnwick_utun7"};
  const HostChange forward = underlay::Ipv6BlockChange{"::/1", 9};
  const HostChange mesh = underlay::ResolverFileChange{"/etc/resolver", "mesh"};
  const HostChange corp = underlay::ResolverFileChange{"/etc/resolver", "corp.example"};
  const std::string text = journal_line(true, forward) + "\n" + journal_line(true, table) + "\n" +
                           journal_line(true, mesh) + "\n" + journal_line(true, mesh) + "\n" +
                           "garbage\n" + journal_line(false, table) + "\n" +
                           journal_line(false, corp) + "\n" + journal_line(true, corp) + "\n" +
                           journal_line(true, table) + "\n" + "\n" + journal_line(true, corp);
  const JournalContent content = read_journal(text);
  EXPECT_THAT(content.outstanding, ElementsAre(forward, mesh, corp, table));
  ASSERT_EQ(content.refused.size(), 1u);
  EXPECT_EQ(content.refused[0], "not a journal line: garbage");
  EXPECT_EQ(content.refused_count, 1u);
}

// A journal of nothing but garbage keeps only the first refusals' texts, and counts the rest.
TEST(HostJournalLines, RefusedLinesPastTheFirstHundredAreOnlyCounted) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "garbage " + std::to_string(i) + "\n";
  text += journal_line(true, underlay::Ipv6BlockChange{"::/1", 9});
  const JournalContent content = read_journal(text);
  EXPECT_EQ(content.refused.size(), kMaxRefusedShown);
  EXPECT_EQ(content.refused.back(), "not a journal line: garbage 99");
  EXPECT_EQ(content.refused_count, 5000u);
  EXPECT_THAT(content.outstanding, ElementsAre(HostChange{underlay::Ipv6BlockChange{"::/1", 9}}));
}

class HostJournalFile : public ::testing::Test {
 protected:
  tarnwick_test::TempDir dir_;
};

TEST_F(HostJournalFile, LinesAreWrittenOnceAndTheFileGoesWhenNothingIsLeft) {
  auto opened = HostJournal::open(dir_.path(), 4242);
  ASSERT_TRUE(opened) << opened.error();
  HostJournal& journal = **opened;
  const fs::path path = journal.path();
  const std::string untagged = journal_file_name(4242);
  EXPECT_EQ(path.parent_path(), dir_.path());
  EXPECT_TRUE(path.filename().string().starts_with(
      untagged.substr(0, untagged.size() - std::string_view(".journal").size()) + "-"))
      << path;
  const HostChange table = underlay::NftTableChange{"ip", "tarnwick_utun7"};
  const HostChange route = underlay::HostRouteChange{v4("203.0.113.7"), std::nullopt, "eth0", 9};
  const HostChange other = underlay::HostRouteChange{v4("203.0.113.8"), std::nullopt, "eth0", 9};
  const HostChange mesh = underlay::ResolverFileChange{dir_.path().string(), "mesh"};
  journal.before(std::vector<HostChange>{table, route, other});
  journal.before({&mesh, 1});
  journal.before({&mesh, 1});  // already held: no second line
  journal.undone({&table, 1});
  journal.undone({&table, 1});  // no longer held: no line
  journal.undone({&route, 1});
  EXPECT_EQ(file_text(journal.path()),
            journal_line(true, table) + "\n" + journal_line(true, route) + "\n" +
                journal_line(true, other) + "\n" + journal_line(true, mesh) + "\n" +
                journal_line(false, table) + "\n" + journal_line(false, route) + "\n");
  EXPECT_EQ(journal.outstanding(), 2u);
  // Closed while it holds changes: it stays for the next helper.
  journal.close();
  EXPECT_THAT(read_journal(file_text(path)).outstanding, ElementsAre(other, mesh));

  auto second = HostJournal::open(dir_.path(), 4243);
  ASSERT_TRUE(second);
  (*second)->before({&table, 1});
  (*second)->undone({&table, 1});
  (*second)->close();
  EXPECT_FALSE(fs::exists((*second)->path()));
  EXPECT_TRUE(fs::exists(path));
}

// A journal kept where no file can be made yet: every failed attempt is counted, the trouble
// is reported once, the changes are held, and once a file can be made it gets all that is held
// and the trouble goes.
TEST_F(HostJournalFile, AJournalThatCannotBeWrittenHoldsItsChangesAndWritesThemOnceItCan) {
  const fs::path folder = dir_ / "later";
  std::vector<std::optional<std::string>> reports;
  auto journal = HostJournal::keep(
      folder, 500, [&](const std::optional<std::string>& trouble) { reports.push_back(trouble); });
  const std::string trouble =
      "cannot write the journal in " + folder.string() + ": No such file or directory";
  EXPECT_EQ(journal->trouble(), trouble);
  EXPECT_EQ(journal->path(), fs::path());
  const HostChange table = underlay::NftTableChange{"ip", "tarnwick_utun7"};
  const HostChange route = underlay::HostRouteChange{v4("203.0.113.7"), std::nullopt, "eth0", 9};
  journal->before({&table, 1});
  journal->before({&route, 1});
  journal->undone({&route, 1});
  journal->retry();
  EXPECT_EQ(journal->failed_writes(), 5u);
  EXPECT_EQ(reports, (std::vector<std::optional<std::string>>{trouble}));

  fs::create_directory(folder);
  journal->retry();
  EXPECT_EQ(journal->trouble(), std::nullopt);
  EXPECT_EQ(reports, (std::vector<std::optional<std::string>>{trouble, std::nullopt}));
  ASSERT_TRUE(fs::exists(journal->path()));
  EXPECT_EQ(journal->path().parent_path(), folder);
  EXPECT_EQ(file_text(journal->path()), journal_line(true, table) + "\n");
  journal->before({&route, 1});
  EXPECT_THAT(read_journal(file_text(journal->path())).outstanding, ElementsAre(table, route));
  EXPECT_EQ(journal->failed_writes(), 5u);
  journal->close();
  EXPECT_TRUE(fs::exists(journal->path()));
}

// A long run's churn (a route flapping in every peer list) does not make the file grow for
// ever, and what it holds stays right.
TEST_F(HostJournalFile, ChurnIsCompactedAwayKeepingWhatIsHeld) {
  auto opened = HostJournal::open(dir_.path(), 77);
  ASSERT_TRUE(opened);
  HostJournal& journal = **opened;
  const HostChange kept = underlay::NftTableChange{"ip", "tarnwick_utun7"};
  journal.before({&kept, 1});
  for (int i = 0; i < 20000; ++i) {
    const HostChange route = underlay::HostRouteChange{
        asio::ip::address_v4(0x0A000000u + (i % 50) * 256), std::nullopt, "eth0", 9};
    journal.before({&route, 1});
    journal.undone({&route, 1});
  }
  const HostChange last = underlay::HostRouteChange{v4("10.99.0.7"), std::nullopt, "eth0", 9};
  journal.before({&last, 1});
  EXPECT_LT(fs::file_size(journal.path()), 600u * 1024);
  EXPECT_THAT(read_journal(file_text(journal.path())).outstanding, ElementsAre(kept, last));
  journal.close();
}

TEST_F(HostJournalFile, OnlyAPrivateFolderOfThisUserIsTaken) {
  EXPECT_TRUE(prepare_journal_folder(dir_ / "made"));
  EXPECT_TRUE(fs::is_directory(dir_ / "made"));
  EXPECT_EQ(fs::status(dir_ / "made").permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::all);
  fs::create_directory_symlink(dir_ / "made", dir_ / "link");
  for (const fs::path& refused : {fs::path("relative/journal"), dir_ / "open", dir_ / "link",
                                  dir_ / "made" / ".." / "made", dir_ / "missing" / "deeper"}) {
    EXPECT_FALSE(prepare_journal_folder(refused)) << refused;
  }
}

// The journals of ended helpers, undone with the commands the helper formats itself.
class UndoJournals : public ::testing::Test {
 protected:
  UndoJournals() {
    host_.indexes = {{"utun7", 9}, {"utun8", 12}, {"eth0", 2}};
    fs::create_directory(resolver_);
  }

  void write_journal(const std::string& name, const std::vector<std::string>& lines) {
    std::ofstream out(journals_ / name);
    for (const std::string& line : lines) out << line << "\n";
  }

  void undo() {
    tarnwick_test::run_to_end(
        ioc_, undo_ended_journals(journals_.path(), host_, resolver_,
                                  [this](std::string_view l) { logs_.emplace_back(l); }));
  }

  asio::io_context ioc_;
  tarnwick_test::FakeHostNetwork host_;
  tarnwick_test::TempDir journals_;
  tarnwick_test::TempDir scratch_;
  fs::path resolver_ = scratch_ / "resolver";
  Lines logs_;
};

TEST_F(UndoJournals, AnEndedHelpersChangesAreUndoneNewestFirstAndItsJournalGoes) {
  const std::string marked =
      "# managed by Tarnwick - removed when the tunnel stops\nnameserver "
      "100.64.0.5\n";
  std::ofstream(resolver_ / "mesh") << marked;
  std::ofstream(resolver_ / "corp.example") << "nameserver 10.0.0.53\n";  // not ours any more
  std::ofstream(scratch_ / "elsewhere") << marked;
  // The ended helper's device utun3 is gone; its table keeps forwarding's value from before.
  host_.nft_tables = {{"tarnwick_utun3", "ip_forward was 0"}, {"tarnwick", ""}};
  host_.forwarding = "1\n";
  const std::string dir = resolver_.string();
  write_journal(
      journal_file_name(100),
      {journal_line(true, underlay::ResolverDirChange{dir}),
       journal_line(true, underlay::ResolverFileChange{dir, "mesh"}),
       journal_line(true, underlay::ResolverFileChange{dir, "corp.example"}),
       journal_line(true, underlay::ResolverFileChange{scratch_.path().string(), "elsewhere"}),
       journal_line(true, underlay::NftTableChange{"ip", "tarnwick_utun3"}),
       journal_line(true,
                    underlay::HostRouteChange{v4("203.0.113.7"), v4("192.168.1.1"), "eth0", 4}),
       journal_line(true, underlay::Ipv6BlockChange{"::/1", 4}),
       journal_line(true, underlay::Ipv6BlockChange{"8000::/1", 4}),
       journal_line(false, underlay::Ipv6BlockChange{"8000::/1", 4}),
       R"(+ {"kind":"shell","command":"reboot"})"});
  undo();
  EXPECT_EQ(host_.commands,
            (Lines{"ip -6 route del unreachable ::/1 dev lo proto 147 metric 4",
                   "ip -4 route del 203.0.113.7/32 dev eth0 proto 147 metric 4",
                   "/usr/sbin/nft list tables ip", "/usr/sbin/nft -t list table ip tarnwick_utun3",
                   "forwarding 0", "/usr/sbin/nft delete table ip tarnwick_utun3",
                   "/usr/sbin/nft list tables ip"}));
  // Back to what the table kept.
  EXPECT_EQ(host_.forwarding, "0\n");
  EXPECT_EQ(host_.nft_tables, (std::map<std::string, std::string>{{"tarnwick", ""}}));
  EXPECT_FALSE(fs::exists(resolver_ / "mesh"));
  EXPECT_TRUE(fs::exists(resolver_ / "corp.example"));  // no marker: someone else's now
  EXPECT_TRUE(fs::exists(resolver_));                   // not empty
  EXPECT_TRUE(fs::exists(scratch_ / "elsewhere"));      // not this helper's resolver folder
  EXPECT_FALSE(fs::exists(journals_ / journal_file_name(100)));
  EXPECT_THAT(
      logs_,
      ElementsAre(
          "[tarnwick] tunnel helper: ignored a line of " +
              (journals_ / journal_file_name(100)).string() +
              R"( it cannot undo (unknown kind: + {"kind":"shell","command":"reboot"}))",
          "[tarnwick] tunnel helper: could not undo the resolver file " + scratch_.path().string() +
              "/elsewhere that an ended helper left: not this helper's resolver folder",
          "[tarnwick] tunnel helper: undid what an ended helper had changed: IPv6 block ::/1, "
          "host route 203.0.113.7 via 192.168.1.1 dev eth0, nft table ip tarnwick_utun3, "
          "resolver file " +
              dir + "/mesh"));

  // Undone once: a second helper finds nothing left.
  host_.clear();
  undo();
  EXPECT_THAT(host_.commands, IsEmpty());
  EXPECT_THAT(host_.logs, IsEmpty());
}

// A forged journal: every entry names something that is not the program's, or is a running
// tunnel's (utun7 and utun8 exist): nothing is changed.
TEST_F(UndoJournals, OnlyObjectsWithTheProgramsMarkAndNoLiveTunnelAreUndone) {
  host_.nft_tables = {{"tarnwick", ""}, {"tarnwick_utun7", "ip_forward was 0"}};
  host_.forwarding = "1\n";
  write_journal(
      journal_file_name(5),
      {R"(+ {"kind":"device-route","network":"10.9.1.0/24","device":"eth0","index":2})",
       R"(+ {"kind":"ip-forward","found":0})", R"(+ {"kind":"ip-forward","found":1})",
       R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick"})",
       journal_line(true, underlay::NftTableChange{"ip", "tarnwick_utun7"}),
       journal_line(true, underlay::NftTableChange{"ip", "tarnwick_utun5"}),
       journal_line(true, underlay::HostRouteChange{v4("203.0.113.7"), std::nullopt, "eth0", 9}),
       journal_line(true, underlay::Ipv6BlockChange{"::/1", 12}),
       journal_line(true, underlay::Ipv6BlockChange{"8000::/1", 12})});
  undo();
  // Only looks at the program's tables: utun7's is a live tunnel's, utun5's is not there.
  EXPECT_EQ(
      host_.commands,
      (Lines{"/usr/sbin/nft list tables ip", "/usr/sbin/nft -t list table ip tarnwick_utun7",
             "/usr/sbin/nft list tables ip", "/usr/sbin/nft -t list table ip tarnwick_utun7"}));
  EXPECT_EQ(host_.forwarding, "1\n");
  EXPECT_EQ(host_.nft_tables.size(), 2u);
  EXPECT_EQ(logs_.size(), 4u);  // the four refused lines
}

TEST_F(UndoJournals, ARunningHelpersJournalAndOtherFilesAreLeftAlone) {
  host_.nft_tables = {{"tarnwick_utun3", "ip_forward was 1"}};
  auto live = HostJournal::open(journals_.path(), 300);
  ASSERT_TRUE(live);
  const fs::path live_path = (*live)->path();
  const HostChange table = underlay::NftTableChange{"ip", "tarnwick_utun3"};
  (*live)->before({&table, 1});
  write_journal("notes.txt", {journal_line(true, table)});
  write_journal("helper-12x.journal", {journal_line(true, table)});
  // Not a tag a helper draws.
  const std::string untagged = journal_file_name(303);
  const std::string bad_tag =
      untagged.substr(0, untagged.size() - std::string_view(".journal").size()) + "-xyz.journal";
  write_journal(bad_tag, {journal_line(true, table)});
  // A helper of another network namespace: its forwarding and tables are not ours to undo.
  write_journal("helper-1-302.journal", {journal_line(true, table)});
  fs::create_symlink(journals_ / "notes.txt", journals_ / journal_file_name(301));
  undo();
  EXPECT_THAT(host_.commands, IsEmpty());
  EXPECT_TRUE(fs::exists(live_path));
  EXPECT_TRUE(fs::exists(journals_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(journals_ / "helper-12x.journal"));
  EXPECT_TRUE(fs::exists(journals_ / bad_tag));

  // Its helper ends without undoing its table: now the next helper does. Forwarding was on
  // before the program's table and is off now: someone turned it off since, and it stays so.
  (*live)->close();
  undo();
  EXPECT_TRUE(host_.nft_tables.empty());
  EXPECT_EQ(host_.forwarding, "0\n");
  EXPECT_THAT(host_.commands, ::testing::Not(::testing::Contains("forwarding 1")));
  EXPECT_FALSE(fs::exists(live_path));
}

// A journal is made under a passing name and moved into place: a helper killed in between
// leaves that file, holding nothing of the host. The scan removes those no live helper holds
// (in any namespace), and leaves a live helper's, and names that are no journal's.
TEST_F(UndoJournals, PassingNamesOfKilledHelpersGoAndLiveOnesStay) {
  const auto fresh_name = [](const std::string& journal) { return journal + ".new"; };
  const std::string dead = fresh_name(journal_file_name(41, 0x1234));
  const std::string dead_elsewhere = fresh_name("helper-1-42-00000000000000aa.journal");
  const std::string live = fresh_name(journal_file_name(43, 0x5678));
  const std::string other = "notes.journal.new";
  for (const std::string& name : {dead, dead_elsewhere, live, other}) write_journal(name, {});
  const int held = ::open((journals_ / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  undo();
  EXPECT_FALSE(fs::exists(journals_ / dead));
  EXPECT_FALSE(fs::exists(journals_ / dead_elsewhere));
  EXPECT_TRUE(fs::exists(journals_ / live));
  EXPECT_TRUE(fs::exists(journals_ / other));
  EXPECT_THAT(host_.commands, IsEmpty());
  // Its helper is killed before the move: the next scan removes it.
  ::close(held);
  undo();
  EXPECT_FALSE(fs::exists(journals_ / live));
  // A new journal still opens beside them.
  auto opened = HostJournal::open(journals_.path(), 44);
  ASSERT_TRUE(opened) << opened.error();
}

// A helper makes its journal under the passing name and locks it a moment later: a scan that
// took the file in between (for one a killed helper left) must still hold it when it removes
// it, so that the helper's lock fails and it draws another name, instead of locking a file
// that is then removed under it.
TEST_F(UndoJournals, ScanHoldsItsLockUntilThePassingNameIsGone) {
  const fs::path fresh = journals_.path() / (journal_file_name(45, 0x9abc) + ".new");
  write_journal(fresh.filename().string(), {});
  const int helper = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(helper, 0);
  std::optional<int> helper_locked;  // the helper's flock just before the scan's unlink
  journal_test_before_unlink = [&](const char* path) {
    if (path == fresh.string()) {
      helper_locked = ::flock(helper, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    }
  };
  undo();
  journal_test_before_unlink = nullptr;
  ASSERT_TRUE(helper_locked);
  EXPECT_EQ(*helper_locked, EWOULDBLOCK);
  EXPECT_FALSE(fs::exists(fresh));
  ::close(helper);
}

// Helpers in two PID namespaces may have the same process id: each gets a journal of its own,
// and the one that ended is undone while the live one's stays whole, as does a file someone
// put under the name a helper could draw.
TEST_F(UndoJournals, HelpersWithTheSameProcessIdKeepTheirOwnJournals) {
  host_.nft_tables = {{"tarnwick_utun3", "ip_forward was 0"},
                      {"tarnwick_utun4", "ip_forward was 0"}};
  host_.forwarding = "1\n";
  const HostChange ended_table = underlay::NftTableChange{"ip", "tarnwick_utun3"};
  const HostChange live_table = underlay::NftTableChange{"ip", "tarnwick_utun4"};
  auto ended = HostJournal::open(journals_.path(), 1);
  ASSERT_TRUE(ended) << ended.error();
  (*ended)->before({&ended_table, 1});
  auto live = HostJournal::open(journals_.path(), 1);
  ASSERT_TRUE(live) << live.error();
  (*live)->before({&live_table, 1});
  ASSERT_NE((*ended)->path(), (*live)->path());
  EXPECT_EQ(file_text((*ended)->path()), journal_line(true, ended_table) + "\n");

  (*ended)->close();
  undo();
  EXPECT_FALSE(fs::exists((*ended)->path()));
  EXPECT_EQ(host_.nft_tables.count("tarnwick_utun3"), 0u);
  EXPECT_EQ(host_.nft_tables.count("tarnwick_utun4"), 1u);
  EXPECT_EQ(file_text((*live)->path()), journal_line(true, live_table) + "\n");
  (*live)->undone({&live_table, 1});
  (*live)->close();
  EXPECT_FALSE(fs::exists((*live)->path()));
}

// A FIFO named like a journal is passed over without waiting for a writer, and a journal is
// read only up to its bound: a change named past it is not undone, one before it is.
TEST_F(UndoJournals, AFifoIsPassedOverAndALongJournalIsReadOnlyUpToItsBound) {
  ASSERT_EQ(::mkfifo((journals_ / journal_file_name(5)).c_str(), 0600), 0);
  host_.nft_tables = {{"tarnwick_utun3", "ip_forward was 1"}};
  const std::string first =
      journal_line(true, underlay::NftTableChange{"ip", "tarnwick_utun3"}) + "\n";
  std::string filler;
  while (filler.size() < kMaxJournalRead) filler += std::string(99, 'x') + "\n";
  // Whole lines within the bound; the one across it is not read either.
  const std::size_t read_lines = (kMaxJournalRead - first.size()) / 100;
  write_journal(journal_file_name(6),
                {first + filler + journal_line(true, underlay::Ipv6BlockChange{"::/1", 4})});
  undo();
  EXPECT_TRUE(host_.nft_tables.empty());
  EXPECT_EQ(std::count_if(host_.commands.begin(), host_.commands.end(),
                          [](const std::string& c) { return c.starts_with("ip "); }),
            0);
  EXPECT_TRUE(fs::exists(journals_ / journal_file_name(5)));
  EXPECT_FALSE(fs::exists(journals_ / journal_file_name(6)));
  const std::string path = (journals_ / journal_file_name(6)).string();
  ASSERT_EQ(logs_.size(), kMaxRefusedShown + 3) << logs_.front();
  EXPECT_EQ(logs_[0], "[tarnwick] tunnel helper: read only the first 1 MiB of " + path +
                          "; the rest is left unread");
  EXPECT_EQ(logs_[kMaxRefusedShown + 1],
            fmt::format("[tarnwick] tunnel helper: ignored {} more lines of {} it cannot undo",
                        read_lines - kMaxRefusedShown, path));
}

// Gone already (someone removed the table, the route went): nothing to report, and the rest is
// still undone. A change that could not be undone stays in the journal for the next helper.
TEST_F(UndoJournals, ChangesAlreadyGoneAreNotFailuresAndOnlyAFailedOneStays) {
  host_.failures["ip -6 route del unreachable ::/1 dev lo proto 147 metric 4"] =
      "RTNETLINK answers: No such process";
  host_.failures["ip -4 route del 203.0.113.7/32 dev eth0 proto 147 metric 4"] =
      "RTNETLINK answers: Invalid argument";
  write_journal(
      journal_file_name(7),
      {journal_line(true, underlay::NftTableChange{"ip", "tarnwick_utun3"}),
       journal_line(true, underlay::Ipv6BlockChange{"::/1", 4}),
       journal_line(true, underlay::HostRouteChange{v4("203.0.113.7"), std::nullopt, "eth0", 4})});
  undo();
  EXPECT_EQ(host_.commands, (Lines{"ip -4 route del 203.0.113.7/32 dev eth0 proto 147 metric 4",
                                   "ip -6 route del unreachable ::/1 dev lo proto 147 metric 4",
                                   "/usr/sbin/nft list tables ip"}));
  const fs::path path = journals_ / journal_file_name(7);
  EXPECT_THAT(logs_,
              ElementsAre("[tarnwick] tunnel helper: could not undo the host route 203.0.113.7 "
                          "dev eth0 that an ended helper left: RTNETLINK answers: Invalid "
                          "argument",
                          "[tarnwick] tunnel helper: 1 change of " + path.string() +
                              " could not be undone; left in it for the next helper"));
  EXPECT_EQ(
      file_text(path),
      journal_line(true, underlay::HostRouteChange{v4("203.0.113.7"), std::nullopt, "eth0", 4}) +
          "\n");

  // The next helper, for whom it works, removes it.
  host_.clear();
  logs_.clear();
  host_.failures.clear();
  undo();
  EXPECT_EQ(host_.commands, (Lines{"ip -4 route del 203.0.113.7/32 dev eth0 proto 147 metric 4"}));
  EXPECT_THAT(logs_, ElementsAre("[tarnwick] tunnel helper: undid what an ended helper had "
                                 "changed: host route 203.0.113.7 dev eth0"));
  EXPECT_FALSE(fs::exists(path));
}

// A device name comes back on another tunnel, an index does not: a table line undoes the table
// made for its device (by the index in the table's comment), never a live tunnel's of the name.
TEST_F(UndoJournals, ATableLineIsTiedToItsDeviceByIndex) {
  const struct {
    const char* name;
    const char* comment;  // the table tarnwick_utun7 (utun7 now runs as index 9)
    unsigned line_index;  // 0: a line of the previous version
    bool removed;
  } cases[] = {
      {"left by a dead tunnel whose name utun7 took", "ip_forward was 0, device index 4", 4, true},
      {"the same, a line of the previous version", "ip_forward was 0, device index 4", 0, true},
      {"the live tunnel's, a line of the dead one", "ip_forward was 0, device index 9", 4, false},
      {"the live tunnel's, a line naming it", "ip_forward was 0, device index 9", 9, false},
      {"the live tunnel's, a line of the previous version", "ip_forward was 0, device index 9", 0,
       false},
      {"a table of the previous version, its name live", "ip_forward was 0", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear();
    host_.nft_tables = {{"tarnwick_utun7", c.comment}};
    host_.forwarding = "1\n";
    write_journal(
        journal_file_name(8),
        {journal_line(true, underlay::NftTableChange{"ip", "tarnwick_utun7", c.line_index})});
    undo();
    EXPECT_EQ(host_.nft_tables.empty(), c.removed);
    EXPECT_EQ(host_.forwarding, c.removed ? "0\n" : "1\n");
    // Found to be another's, the line is settled all the same.
    EXPECT_FALSE(fs::exists(journals_ / journal_file_name(8)));
  }
}

// A stepping clock: each look moves it on by a second.
class SteppingClock final : public runtime::Clock {
 public:
  runtime::Instant now() const override { return at_ += std::chrono::seconds(1); }
  asio::awaitable<void> sleep_until(runtime::Instant) override { co_return; }

 private:
  mutable runtime::Instant at_{};
};

// Undoing is bounded by changes and by time, and stops when nobody waits: what is not reached
// stays in its journal for the next helper, and a second journal is not opened. Lines naming
// one object (a host route with two gateways) undo it once.
TEST_F(UndoJournals, UndoingIsBoundedAndTheRestStaysForTheNextHelper) {
  std::vector<std::string> lines;
  for (unsigned i = 0; i < 1500; ++i) {
    lines.push_back(journal_line(
        true,
        underlay::HostRouteChange{asio::ip::address_v4(0xCB007100u + i), std::nullopt, "eth0", 4}));
  }
  // The newest line names the one before it again, through a gateway.
  lines.push_back(
      journal_line(true, underlay::HostRouteChange{asio::ip::address_v4(0xCB007100u + 1499),
                                                   v4("192.168.1.1"), "eth0", 4}));
  SteppingClock clock;
  int asked = 0;
  const struct {
    const char* name;
    UndoBounds bounds;
    std::size_t undone;  // commands run
    std::size_t left;    // lines not reached
    std::string why;
  } cases[] = {
      // The two newest lines are one route: 1,025 lines for 1,024 changes.
      {"the bound on changes", {}, kMaxUndoChanges, 1501 - 1025, "at its bound of 1024 changes"},
      // Each look at the stepping clock is a second on: the pass begins at 1 s, opens the journal
      // at 2 s, undoes the newest line at 3 s and stops at 4 s.
      {"the bound on time", UndoBounds{kMaxUndoChanges, kUndoTimeLimit, &clock, nullptr}, 1,
       1501 - 1, "at its bound of 3000 ms"},
      // Asked at the journal and before each line.
      {"the program gone",
       UndoBounds{kMaxUndoChanges, kUndoTimeLimit, nullptr, [&asked] { return ++asked > 5; }}, 3,
       1501 - 4, "as the program is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear();
    logs_.clear();
    write_journal(journal_file_name(10), lines);
    write_journal(journal_file_name(11), {lines[0]});
    tarnwick_test::run_to_end(ioc_,
                              undo_ended_journals(
                                  journals_.path(), host_, resolver_,
                                  [this](std::string_view l) { logs_.emplace_back(l); }, c.bounds));
    EXPECT_EQ(host_.commands.size(), c.undone);
    const std::size_t left = c.left;
    const fs::path path = journals_ / journal_file_name(10);
    const JournalContent kept = read_journal(file_text(path));
    EXPECT_EQ(kept.outstanding.size(), left);
    EXPECT_EQ(kept.refused_count, 0u);
    ASSERT_EQ(logs_.size(), 3u);
    EXPECT_EQ(logs_[1], fmt::format("[tarnwick] tunnel helper: stopped undoing {} {}; {} changes "
                                    "left in it for the next helper",
                                    path.string(), c.why, left));
    EXPECT_EQ(logs_[2], fmt::format("[tarnwick] tunnel helper: stopped undoing journals {}; 1 "
                                    "more in {} left for the next helper",
                                    c.why, journals_.path().string()));
    EXPECT_EQ(file_text(journals_ / journal_file_name(11)), lines[0] + "\n");
  }
}

// A stop that could not remove its table leaves it in this helper's own journal; the next start
// removes it and strikes it.
TEST_F(UndoJournals, WhatAStopLeftIsUndoneByTheNextStartOfTheSameHelper) {
  host_.nft_tables = {{"tarnwick_utun3", "ip_forward was 0"}};
  host_.forwarding = "1\n";
  auto opened = HostJournal::open(journals_.path(), 400);
  ASSERT_TRUE(opened);
  HostJournal& journal = **opened;
  const HostChange table = underlay::NftTableChange{"ip", "tarnwick_utun3"};
  journal.before({&table, 1});
  host_.failures["/usr/sbin/nft delete table ip tarnwick_utun3"] = "did not finish within 10000 ms";
  const auto run = [&] {
    tarnwick_test::run_to_end(
        ioc_, undo_left_by_earlier_runs(journal, host_, resolver_,
                                        [this](std::string_view l) { logs_.emplace_back(l); }));
  };
  run();
  EXPECT_EQ(journal.outstanding(), 1u) << "kept while it could not be undone";
  host_.failures.clear();
  run();
  EXPECT_EQ(journal.outstanding(), 0u);
  EXPECT_TRUE(host_.nft_tables.empty());
  EXPECT_EQ(host_.forwarding, "0\n");
  EXPECT_EQ(logs_.back(),
            "[tarnwick] tunnel helper: undid what an earlier run had changed: nft table ip "
            "tarnwick_utun3");
  journal.close();
  EXPECT_FALSE(fs::exists(journal.path()));
}

}  // namespace
}  // namespace tarnwick_core::tunnel
